/*
 * Checks and repairs UTF-8, encodes and decodes percent-escapes and handles ASCII text without
 * consulting the locale. The UTF-8 functions share one scanner, which judges the sequence at a
 * position and tells its caller how far to advance. Apart from randomId, which guards one
 * generator with a mutex, the functions keep no state between calls.
 */
#include "core/text.h"

#include <mutex>
#include <random>

namespace hm::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Scan {
  std::size_t valid;    // length of the well-formed sequence, or 0
  std::size_t subpart;  // when ill-formed: bytes of its maximal subpart (at least 1)
};

// Well-formed sequences after the Unicode standard's table 3-7: the second
// byte's range depends on the lead, which rules out overlongs, surrogates
// and code points above U+10FFFF.
Scan scan(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return {1, 0};
  std::size_t more = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead sets how many bytes must follow. Continuation bytes, C0, C1 and F5 upwards match no
  // branch and count as one ill-formed byte.
  if (b >= 0xC2 && b <= 0xDF) more = 1;
  else if (b == 0xE0) more = 2, lo = 0xA0;
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) more = 2;
  else if (b == 0xED) more = 2, hi = 0x9F;
  else if (b == 0xF0) more = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) more = 3;
  else if (b == 0xF4) more = 3, hi = 0x8F;
  else return {0, 1};
  std::size_t j = i + 1, got = 0;
  while (got < more && j < s.size() && at(j) >= lo && at(j) <= hi) {
    ++j, ++got;
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    lo = 0x80, hi = 0xBF;
  }
  if (got == more) return {j - i, 0};
  // The byte that broke the sequence is left out, so it is scanned afresh: E2 82 41 gives a
  // subpart of 2, and 41 is kept as A.
  return {0, j - i};
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  return i < s.size() ? scan(s, i).valid : 0;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = scan(s, i).valid;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s, Replace how) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Scan r = scan(s, i);
    if (r.valid) {
      out.append(s, i, r.valid);
      i += r.valid;
    } else {
      out += kReplacement;
      // For E2 82 41 EachByte writes two replacements, since 82 alone is ill-formed too;
      // MaximalSubpart writes one.
      i += how == Replace::EachByte ? 1 : r.subpart;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, or bytes from 0x80 up could give negative indexes into kHex.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += char(c);
    else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') out += char(c);
    else out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%4" is copied as it is. Decoded output
    // is not read again: %2541 becomes %41.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The pieces point into the caller's text and must not outlive it. "a,,b," gives a, an empty piece
// and b; empty text gives none.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(separator, start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::uint32_t randomId() {
  static std::mutex m;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return std::uniform_int_distribution<std::uint32_t>{}(gen);
}

}  // namespace hm::text
