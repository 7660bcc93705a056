#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by every module: UTF-8, percent-escapes, ASCII case.
namespace hm::text {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0
// when none starts there: overlong forms, surrogates, code points above
// U+10FFFF, stray continuation bytes and truncated sequences are all 0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

bool isValidUtf8(std::string_view s);

// How ill-formed bytes become U+FFFD.
enum class Replace {
  EachByte,        // one per byte
  MaximalSubpart,  // one per maximal subpart (what browsers' decoders do)
};

// `s` with every ill-formed byte sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s, Replace how = Replace::EachByte);

// The value of a hexadecimal digit, -1 for any other character.
int hexValue(char c);

// Decodes every "%XY" with two hex digits; any other "%" stays as it is.
// The result is bytes, not necessarily UTF-8.
std::string percentDecode(std::string_view text);
// Encodes every byte but letters, digits, "-._~" and "/": a file path as the
// path of a file: URI.
std::string percentEncodePath(std::string_view path);

// ASCII only, whatever the locale says: header names, schemes, hosts.
std::string lower(std::string_view s);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `s` without leading and trailing spaces, tabs, CRs and LFs.
std::string trim(std::string_view s);

// The pieces of `s` between the separators; no piece after a trailing one.
std::vector<std::string_view> split(std::string_view s, char separator);

// A uniformly drawn 32-bit id (thread-safe; not for secrets).
std::uint32_t randomId();

}  // namespace hm::text
