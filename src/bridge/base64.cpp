/*
 * Converts bytes to padded Base64 text and back, with one alphabet for both directions. Each
 * function computes the exact result length first and then writes through a moving pointer, so
 * that length and the loops must agree. Decoding refuses white space and any other character
 * outside the alphabet.
 */
#include "bridge/base64.h"

#include <array>

namespace hm::bridge {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so unknown characters need a mark of their own.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();
}  // namespace

std::string base64Encode(std::string_view in) {
  // Filled with '=' up front, so the tail below writes just its digits and the padding is already
  // there.
  std::string out((in.size() + 2) / 3 * 4, '=');
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  char* dst = out.data();
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3, dst += 4) {
    const uint32_t n = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
    dst[0] = kAlphabet[n >> 18];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = kAlphabet[(n >> 6) & 63];
    dst[3] = kAlphabet[n & 63];
  }
  // One or two bytes are left. "M" (77) gives n = 0x4D0000, digits 19 and 16, hence "TQ==".
  if (i < in.size()) {
    const uint32_t n = (uint32_t(src[i]) << 16) | (i + 1 < in.size() ? uint32_t(src[i + 1]) << 8 : 0);
    dst[0] = kAlphabet[n >> 18];
    dst[1] = kAlphabet[(n >> 12) & 63];
    if (i + 1 < in.size()) dst[2] = kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  // Refuses text such as "AB=C" with its last character also '=' excluded from the count: a lone
  // '=' in the second last place is no padding.
  if (pad == 1 && in.size() >= 2 && in[in.size() - 2] == '=') return std::nullopt;
  // "TQ==" gives 4 / 4 * 3 - 2 = 1 byte.
  std::string out(in.size() / 4 * 3 - pad, '\0');
  char* dst = out.data();
  // A padded last group is left to the code below; '=' in an earlier group maps to -1 and is
  // refused.
  const size_t full = in.empty() ? 0 : in.size() - (pad ? 4 : 0);
  for (size_t i = 0; i < full; i += 4, dst += 3) {
    const int a = kDecode[uint8_t(in[i])], b = kDecode[uint8_t(in[i + 1])], c = kDecode[uint8_t(in[i + 2])],
              d = kDecode[uint8_t(in[i + 3])];
    // One -1 among the four makes the combined value negative.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    dst[0] = char(n >> 16);
    dst[1] = char((n >> 8) & 0xff);
    dst[2] = char(n & 0xff);
  }
  if (pad) {
    const size_t i = in.size() - 4;
    const int a = kDecode[uint8_t(in[i])], b = kDecode[uint8_t(in[i + 1])];
    const int c = pad == 1 ? kDecode[uint8_t(in[i + 2])] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    dst[0] = char(n >> 16);
    if (pad == 1) dst[1] = char((n >> 8) & 0xff);
  }
  return out;
}

}  // namespace hm::bridge
