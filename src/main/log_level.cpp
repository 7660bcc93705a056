#include "main/log_level.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace hm {
namespace {

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool equalsIgnoringAsciiCase(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

ParsedLogLevel parseLogLevel(const std::optional<std::string>& raw) {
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
    if (equalsIgnoringAsciiCase(text, name))
      return {level, "Parsed log level: " + std::string(log::levelName(level)) + "\n"};
  }
  return {log::Level::Info, "Unable to parse log level: " + text + "\n"};
}

std::optional<std::string> readLogLevelVariable() {
  const char* v = std::getenv("SCC_LOG_LEVEL");
  if (!v) return std::nullopt;
  std::string s(v);
  if (!validUtf8(s)) return std::nullopt;
  return s;
}

}  // namespace hm
