/*
 * Turns the environment's text into a log level and a printable line; a bad value falls back to
 * Info, so parsing cannot stop start-up.
 */
#include "main/log_level.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "core/text.h"

namespace hm {
namespace {
}  // namespace

ParsedLogLevel parseLogLevel(const std::optional<std::string>& raw) {
  // Unset reads as "Info" and so reports a successful parse, not a failure.
  const std::string text = raw.value_or("Info");
  static constexpr std::array<std::pair<std::string_view, log::Level>, 6> kNames{{
      {"off", log::Level::Off},
      {"error", log::Level::Error},
      {"warn", log::Level::Warn},
      {"info", log::Level::Info},
      {"debug", log::Level::Debug},
      {"trace", log::Level::Trace},
  }};
  for (const auto& [name, level] : kNames) {
    // The whole text must match: "DEBUG" gives Debug, "debug " with a trailing space gives Info
    // and the failure line.
    if (text::equalsIgnoringAsciiCase(text, name))
      return {level, "Parsed log level: " + std::string(log::levelName(level)) + "\n"};
  }
  return {log::Level::Info, "Unable to parse log level: " + text + "\n"};
}

std::optional<std::string> readLogLevelVariable() {
  const char* v = std::getenv("SCC_LOG_LEVEL");
  if (!v) return std::nullopt;
  // Copied because a later setenv or unsetenv may invalidate getenv's pointer.
  std::string s(v);
  if (!text::isValidUtf8(s)) return std::nullopt;
  return s;
}

}  // namespace hm
