/*
 * Checks which strings SemVer::parse refuses, that a parsed version prints back unchanged, and how
 * comparePrecedence orders versions.
 */
#include <gtest/gtest.h>

#include "core/semver.h"

namespace hm {
namespace {

TEST(SemVer, ParseAndOrder) {
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.3-a..b", " 1.2.3"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  const auto v = SemVer::parse("2024.1.1-b8081084390");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str(), "2024.1.1-b8081084390");

  // Ascending, so comparing neighbours is enough. Numeric identifiers compare as numbers (beta.2
  // before beta.11), but b10 and b9 compare as text, so b10 comes first.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2024.1.1-b10", "2024.1.1-b9", "2024.1.1"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_LT(comparePrecedence(*SemVer::parse(ordered[i]), *SemVer::parse(ordered[i + 1])), 0) << ordered[i];
  // Build metadata does not count.
  EXPECT_EQ(comparePrecedence(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), 0);
}

}  // namespace
}  // namespace hm
