/*
 * Pins down the edge cases of the text helpers: UTF-8 checking and repair, percent coding, ASCII
 * case folding, trimming, splitting and random ids. Most tests compare a fixed input with its
 * exact output, bytes that are not valid text included. The id test instead runs several threads
 * at once and counts distinct results.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace hm::text;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

// Each case: input, whether it is well-formed, and its repair under both
// replacement rules.
TEST(Text, Utf8ValidationAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    // EachByte gives one U+FFFD per bad byte, MaximalSubpart one per longest prefix that could
    // still start a valid sequence. E2 82 before "x" therefore gives two against one, but E0 80 AF
    // gives three under both, as 80 cannot follow E0.
    std::string eachByte, maximalSubpart;
  };
  // The row with an embedded NUL passes its length, because a string built from a bare literal
  // would end at the NUL.
  const std::vector<Case> cases = {
      {"", true, "", ""},
      {"plain", true, "plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC", true, "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},  // é€
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},              // U+10FFFF
      {"\xF4\x90\x80\x80", false, R + R + R + R, R + R + R + R},                     // above U+10FFFF
      {"\xC0\xAF", false, R + R, R + R},                                             // overlong "/"
      {"\xE0\x80\xAF", false, R + R + R, R + R + R},                                 // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", false, R + R + R + R, R + R + R + R},                     // overlong, 4 bytes
      {"\xED\xA0\x80", false, R + R + R, R + R + R},                                 // surrogate D800
      {"\xE2\x82x", false, R + R + "x", R + "x"},                                    // truncated
      {"a\xF0\x9F\x98", false, "a" + R + R + R, "a" + R},                            // truncated at the end
      {"\x80", false, R, R},                                                         // stray continuation
      {"\xFF\xFE", false, R + R, R + R},
      {std::string("a\0b", 3), true, std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(toValidUtf8(c.in, Replace::EachByte), c.eachByte) << c.in;
    EXPECT_EQ(toValidUtf8(c.in, Replace::MaximalSubpart), c.maximalSubpart) << c.in;
  }
  EXPECT_EQ(utf8SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
  EXPECT_EQ(utf8SequenceLength("\xF0\x9F\x98", 0), 0u);
  EXPECT_EQ(utf8SequenceLength("a", 1), 0u);  // past the end
}

TEST(Text, PercentDecode) {
  // In "%%41" the first percent has no two hex digits after it and is kept; decoding resumes at
  // the very next byte, so %41 still becomes "A".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%zz", "%zz"},                     // not hex: kept
      {"%4", "%4"},                       // incomplete at the end: kept
      {"%", "%"},
      {"%00", std::string(1, '\0')},      // a NUL byte is a byte
      {"%%41", "%A"},
      {"%ff%fe", "\xFF\xFE"},             // bytes, not text
      {"%7B%7Btarget%7D%7D", "{{target}}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percentDecode(in), out) << in;
  // A path with spaces, "#", "%" and non-ASCII survives the round trip as a URI path.
  const std::string path = "/opt/my apps/#1 100%/Gu\xC3\xAD" "a?.html";
  // Slashes stay as separators, while a literal percent must become %25 or decoding could take it
  // for an escape.
  EXPECT_EQ(percentEncodePath(path), "/opt/my%20apps/%231%20100%25/Gu%C3%ADa%3F.html");
  EXPECT_EQ(percentDecode(percentEncodePath(path)), path);
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('f'), 15);
  EXPECT_EQ(hexValue('F'), 15);
  EXPECT_EQ(hexValue('g'), -1);
}

TEST(Text, CaseAndTrim) {
  EXPECT_EQ(lower("Content-TYPE: Ä"), "content-type: Ä");  // ASCII only
  EXPECT_TRUE(equalsIgnoringAsciiCase("WaRn", "warn"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("warn", "warning"));
  // These are the UTF-8 bytes of upper and lower case Ä, which ASCII folding leaves different.
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xC3\x84", "\xC3\xA4"));
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \t\r\n"), "");
}

TEST(Text, Split) {
  using V = std::vector<std::string_view>;
  // A trailing separator adds no empty piece, though an inner one does; hence "." gives one empty
  // piece and empty input gives none.
  EXPECT_EQ(split("_http._tcp.local.", '.'), (V{"_http", "_tcp", "local"}));
  EXPECT_EQ(split("a\n\nb", '\n'), (V{"a", "", "b"}));
  EXPECT_EQ(split("", '.'), V{});
  EXPECT_EQ(split(".", '.'), (V{""}));
}

TEST(Text, RandomIdsDifferAcrossThreads) {
  // Sized before the threads start: thread t writes only slots t * 1000 to t * 1000 + 999, so no
  // lock is needed.
  std::vector<std::uint32_t> ids(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) ids[t * 1000 + i] = randomId();
    });
  for (auto& th : threads) th.join();
  // Random 32-bit ids may rarely collide, so a few repeats pass. Four threads producing the same
  // sequence would leave at most 1000 distinct ids and fail.
  EXPECT_GT(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), 3990u);
}
