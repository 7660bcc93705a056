/*
 * Checks how the log level is read from the environment and parsed. readLogLevelVariable yields
 * the raw text or nothing, and parseLogLevel turns such a value into a level plus the line that
 * reports it. Whatever cannot be parsed falls back to Info.
 */
#include <gtest/gtest.h>

#include "main/log_level.h"

namespace hm {
namespace {

TEST(LogLevel, Table) {
  struct Case {
    // Unset and empty differ: nullopt reports a parsed Info, while "" is reported as unparsable.
    // Spaces are not trimmed, and the text is quoted back as it came.
    std::optional<std::string> raw;
    log::Level level;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, log::Level::Info, "Parsed log level: Info\n"},
      {"DEBUG", log::Level::Debug, "Parsed log level: Debug\n"},
      {"debug", log::Level::Debug, "Parsed log level: Debug\n"},
      {"TrAcE", log::Level::Trace, "Parsed log level: Trace\n"},
      {"off", log::Level::Off, "Parsed log level: Off\n"},
      {"Error", log::Level::Error, "Parsed log level: Error\n"},
      {"warn", log::Level::Warn, "Parsed log level: Warn\n"},
      {"warning", log::Level::Info, "Unable to parse log level: warning\n"},
      {"", log::Level::Info, "Unable to parse log level: \n"},
      {" info", log::Level::Info, "Unable to parse log level:  info\n"},
      {"info ", log::Level::Info, "Unable to parse log level: info \n"},
      {"garbage\x01", log::Level::Info, "Unable to parse log level: garbage\x01\n"},
      // Only ASCII letters fold: a dotless capital I is not "i".
      {"\xC4\xB0nfo", log::Level::Info, "Unable to parse log level: \xC4\xB0nfo\n"},
  };
  for (const auto& c : cases) {
    const auto got = parseLogLevel(c.raw);
    EXPECT_EQ(got.level, c.level) << c.raw.value_or("<unset>");
    EXPECT_EQ(got.line, c.line) << c.raw.value_or("<unset>");
  }
}

TEST(LogLevel, InvalidUtf8CountsAsUnset) {
  // In turn: a byte UTF-8 never uses, a sequence cut short, an encoded surrogate (U+D800) and an
  // overlong form of "/".
  for (const char* bad : {"\xff", "de\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    ::setenv("SCC_LOG_LEVEL", bad, 1);
    EXPECT_EQ(readLogLevelVariable(), std::nullopt) << bad;
  }
  ::setenv("SCC_LOG_LEVEL", "d\xc3\xa9" "bug", 1);
  EXPECT_EQ(readLogLevelVariable(), std::optional<std::string>("d\xc3\xa9" "bug"));
  ::unsetenv("SCC_LOG_LEVEL");
  EXPECT_EQ(readLogLevelVariable(), std::nullopt);
}

}  // namespace
}  // namespace hm
