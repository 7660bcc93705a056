#pragma once
#include <optional>
#include <string>

#include "logging/log.h"

namespace hm {

struct ParsedLogLevel {
  log::Level level;
  std::string line;  // the start-up line, with its line feed
};

// raw: the variable's value, nullopt when unset or not valid Unicode.
ParsedLogLevel parseLogLevel(const std::optional<std::string>& raw);

// Reads SCC_LOG_LEVEL; values that are not valid UTF-8 count as unset.
std::optional<std::string> readLogLevelVariable();

}  // namespace hm
