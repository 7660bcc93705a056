/*
 * Runs a table of addresses through originOf and checks the origin text and the allow pattern
 * taken from each result, then compares pairs of addresses with sameOrigin.
 */
#include <gtest/gtest.h>

#include "core/origin.h"

namespace hm {
namespace {

TEST(Origin, OneReadingOfSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: does not parse
    const char* pattern;
  };
  const Case cases[] = {
      {"http://localhost:1234/", "http://localhost:1234", "http://localhost/*"},
      {"HTTP://LocalHost:1234/x?y#z", "http://localhost:1234", "http://localhost/*"},
      {"http://user:pw@localhost:1234/", "http://localhost:1234", "http://localhost/*"},
      {"http://[::1]:8080/a", "http://[::1]:8080", "http://[::1]/*"},
      {"http://example.test/", "http://example.test:80", "http://example.test/*"},
      {"https://example.test/", "https://example.test:443", "https://example.test/*"},
      {"file:///etc/passwd", nullptr, nullptr},
      {"about:blank", nullptr, nullptr},
      {"localhost:1234", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto o = originOf(c.url);
    // Rows without an origin stop here, since there is no value to dereference.
    if (!c.origin) {
      EXPECT_FALSE(o) << c.url;
      continue;
    }
    ASSERT_TRUE(o) << c.url;
    EXPECT_EQ(o->text(), c.origin) << c.url;
    EXPECT_EQ(o->allowPattern(), c.pattern) << c.url;
  }
  EXPECT_TRUE(sameOrigin("http://localhost:1234/", "http://LOCALHOST:1234/index.html"));
  EXPECT_FALSE(sameOrigin("http://localhost:1234/", "http://localhost:1235/"));
  EXPECT_FALSE(sameOrigin("http://localhost:1234/", "https://localhost:1234/"));
  EXPECT_FALSE(sameOrigin("http://localhost:1234/", "http://127.0.0.1:1234/"));
  EXPECT_FALSE(sameOrigin("not an address", "not an address")) << "nothing matches what does not parse";
}

}  // namespace
}  // namespace hm
