#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hm::log {

// In order of growing verbosity; a record passes when level <= the filter.
enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view levelName(Level);  // "Off", "Error", ...
// Bridge numbering: 1 Trace .. 5 Error, 6 minus the level in both directions.
int bridgeLevel(Level);
std::optional<Level> fromBridgeLevel(long long n);

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::map<std::string, std::string> keyValues;
};

// Emits an event to every window; the logger calls it from a pool task.
using EmitAll = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

struct Settings {
  Level filter = Level::Info;
  std::string productName;            // log file is "<productName>.log"
  std::filesystem::path logDir;       // created with its parents
  EmitAll emitAll;                    // web-view sink; may be empty
  std::ostream* complaints = nullptr;  // standard error unless set (tests)
  std::ostream* stdoutStream = nullptr;  // standard output unless set (tests)
};

inline constexpr uintmax_t kLogFileLimit = 40000;
// A longer message is cut to this many bytes, with a note of what was left out.
inline constexpr size_t kMaxMessageBytes = 16 * 1024;

// Control characters (C0, DEL, C1, line and paragraph separators) and bytes
// that are no UTF-8, written visibly: \n, \r, \t, \x1b, \u0085. Every log
// line goes through it, so a logged text is always one line.
std::string escapeControls(std::string_view s);
// escapeControls, after cutting a message longer than kMaxMessageBytes.
std::string logSafeMessage(std::string_view message);

// Prepares the log folder and file and installs the process-wide logger.
// Throws std::runtime_error naming the failure when the folder or file
// cannot be prepared.
void install(const Settings&);

namespace detail {
extern std::atomic<int> maxLevel;
void write(Record&& r);
}  // namespace detail

inline bool enabled(Level l) { return static_cast<int>(l) <= detail::maxLevel.load(std::memory_order_relaxed); }

inline void log(Record r) {
  if (enabled(r.level)) detail::write(std::move(r));
}

template <typename... Args>
void logf(Level l, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(l)) return;  // skipped before any formatting
  detail::write(Record{l, std::string(target), fmt::format(f, std::forward<Args>(args)...), {}, {}, {}});
}

#define HM_LOG_FN(name, lvl)                                                       \
  template <typename... Args>                                                      \
  void name(std::string_view target, fmt::format_string<Args...> f, Args&&... args) { \
    logf(Level::lvl, target, f, std::forward<Args>(args)...);                      \
  }
HM_LOG_FN(error, Error)
HM_LOG_FN(warn, Warn)
HM_LOG_FN(info, Info)
HM_LOG_FN(debug, Debug)
HM_LOG_FN(trace, Trace)
#undef HM_LOG_FN

// The text line for a record at a given time, without line feed (for tests).
std::string formatLine(const Record& r, std::chrono::system_clock::time_point t);

}  // namespace hm::log
