#include "logging/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/text.h"

#include "core/task_pool.h"

namespace hm::log {
namespace fs = std::filesystem;

namespace detail {
std::atomic<int> maxLevel{static_cast<int>(Level::Off)};
}

namespace {

spdlog::level::level_enum toSpd(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

Level fromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::trace: return Level::Trace;
    default: return Level::Off;
  }
}

const char* upperName(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// %* : level name in capitals, as our lines show it (spdlog's own are lower case).
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& m, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* n = upperName(fromSpd(m.level));
    dest.append(n, n + std::strlen(n));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// [2024-01-14][09:05:03][target][INFO] message, in UTC. The target travels as
// spdlog's logger name.
std::unique_ptr<spdlog::formatter> makeFormatter(const std::string& eol) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, eol);
  f->add_flag<UpperLevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return f;
}

// Forwards every record to the web view as "log://log", each as its own task
// so the logging call never waits for the page.
class WebViewSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WebViewSink(EmitAll emit) : emit_(std::move(emit)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    nlohmann::ordered_json payload;
    payload["message"] = std::string(buf.data(), buf.size());
    payload["level"] = bridgeLevel(fromSpd(msg.level));
    spawn([emit = emit_, p = std::move(payload)] {
      try {
        emit("log://log", p);
      } catch (...) {
        // the record is lost for the web view only
      }
    });
  }
  void flush_() override {}

 private:
  EmitAll emit_;
};

// The log file: each line goes to the file in one piece or not at all. A
// line that fits only in part (the file system is full) is cut off again, so
// that once there is room the next line does not continue a broken one.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw spdlog::spdlog_ex("Failed opening file " + path.string() + " for writing", errno);
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // A piece of a line that could not be cut off is ended before the next.
    if (broken_) buf.push_back('\n');
    formatter_->format(msg, buf);
    std::string_view rest(buf.data(), buf.size());
    const bool wasBroken = broken_;
    std::size_t written = 0;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        if (written > 0) broken_ = !cutOff(written) || wasBroken;
        throw spdlog::spdlog_ex("Failed writing to file " + path_.string(), err);
      }
      written += static_cast<std::size_t>(n);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    broken_ = false;
  }
  // Every line is handed to the system as it is written.
  void flush_() override {}

 private:
  bool cutOff(std::size_t written) {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(written) &&
           ::ftruncate(fd_, st.st_size - static_cast<off_t>(written)) == 0;
  }

  fs::path path_;
  int fd_ = -1;
  bool broken_ = false;
};

// Standard output, or a stream in its place (tests). Unlike spdlog's own
// stdout sinks it reports a failed write, so the complaint rule holds here too.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(std::ostream* stream) : stream_(stream) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (stream_) {
      stream_->write(buf.data(), std::streamsize(buf.size()));
      stream_->flush();
      if (!*stream_) {
        stream_->clear();
        throw spdlog::spdlog_ex("Failed writing to standard output");
      }
      return;
    }
    std::string_view rest(buf.data(), buf.size());
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw spdlog::spdlog_ex("Failed writing to standard output", n < 0 ? errno : EIO);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void flush_() override {}

 private:
  std::ostream* stream_;
};

struct Logger {
  std::vector<spdlog::sink_ptr> sinks;
  std::ostream* complaints = &std::cerr;
  std::mutex complaintMutex;
};

Logger* g_logger = nullptr;

std::string describe(const Record& r) {
  std::string s = fmt::format("Record {{ level: {}, target: \"{}\", message: \"{}\"", levelName(r.level), r.target,
                              r.message);
  if (r.file) s += fmt::format(", file: \"{}\"", escapeControls(*r.file));
  if (r.line) s += fmt::format(", line: {}", *r.line);
  if (!r.keyValues.empty()) {
    s += ", key_values: {";
    bool first = true;
    for (const auto& [k, v] : r.keyValues) {
      s += fmt::format("{}\"{}\": \"{}\"", first ? "" : ", ", escapeControls(k), escapeControls(v));
      first = false;
    }
    s += "}";
  }
  return s + " }";
}

}  // namespace

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      ++i;
      continue;
    }
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x80) out += fmt::format("\\x{:02x}", c);  // the rest of C0, and DEL
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t len = text::utf8SequenceLength(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);  // not UTF-8: a terminal might take it for C1
      ++i;
      continue;
    }
    const unsigned char c1 = s[i + 1];
    const bool c1Control = len == 2 && c == 0xC2 && c1 < 0xA0;
    const bool lineSeparator = len == 3 && c == 0xE2 && c1 == 0x80 && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
    if (c1Control) out += fmt::format("\\u{:04x}", unsigned(c1));
    else if (lineSeparator) out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    else out.append(s, i, len);
    i += len;
  }
  return out;
}

std::string logSafeMessage(std::string_view message) {
  if (message.size() <= kMaxMessageBytes) return escapeControls(message);
  size_t keep = kMaxMessageBytes;
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) >> 6) == 2) --keep;  // not inside a character
  return escapeControls(message.substr(0, keep)) +
         fmt::format(" [cut: {} more bytes left out]", message.size() - keep);
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Off: return "Off";
    case Level::Error: return "Error";
    case Level::Warn: return "Warn";
    case Level::Info: return "Info";
    case Level::Debug: return "Debug";
    case Level::Trace: return "Trace";
  }
  return "Off";
}

int bridgeLevel(Level l) { return l == Level::Off ? 0 : 6 - static_cast<int>(l); }

std::optional<Level> fromBridgeLevel(long long n) {
  if (n < 1 || n > 5) return std::nullopt;
  return static_cast<Level>(6 - n);
}

std::string formatLine(const Record& r, std::chrono::system_clock::time_point t) {
  spdlog::details::log_msg msg(t, spdlog::source_loc{}, r.target, toSpd(r.level), r.message);
  spdlog::memory_buf_t buf;
  makeFormatter("")->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

void install(const Settings& s) {
  auto logger = std::make_unique<Logger>();
  if (s.complaints) logger->complaints = s.complaints;

  std::error_code ec;
  fs::create_directories(s.logDir, ec);
  if (ec || !fs::is_directory(s.logDir)) {
    throw std::runtime_error(fmt::format("cannot create log folder {}: {}", s.logDir.string(),
                                         ec ? ec.message() : "not a folder"));
  }
  const fs::path file = s.logDir / (s.productName + ".log");
  if (fs::is_regular_file(file, ec)) {
    const auto size = fs::file_size(file, ec);
    if (ec) throw std::runtime_error(fmt::format("cannot inspect log file {}: {}", file.string(), ec.message()));
    if (size > kLogFileLimit && !fs::remove(file, ec)) {
      throw std::runtime_error(fmt::format("cannot delete log file {}: {}", file.string(), ec.message()));
    }
  }

  spdlog::sink_ptr out = std::make_shared<StdoutSink>(s.stdoutStream);
  spdlog::sink_ptr fileSink;
  try {
    fileSink = std::make_shared<FileSink>(file);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot open log file {}: {}", file.string(), e.what()));
  }
  logger->sinks = {out, fileSink};
  if (s.emitAll) logger->sinks.push_back(std::make_shared<WebViewSink>(s.emitAll));
  for (auto& sink : logger->sinks) {
    sink->set_formatter(makeFormatter(sink == logger->sinks.back() && s.emitAll ? "" : "\n"));
  }

  // Installed once for the process; a second install (tests) replaces it but keeps the old one
  // alive, since other threads may still be writing through it.
  // Never destroyed: worker threads may log while the process exits.
  static auto* installed = new std::vector<std::unique_ptr<Logger>>;
  static std::mutex installing;
  std::lock_guard lock(installing);
  g_logger = logger.get();
  installed->push_back(std::move(logger));
  detail::maxLevel.store(static_cast<int>(s.filter));
}

namespace detail {

void write(Record&& r) {
  Logger* lg = g_logger;
  if (!lg) return;
  // One rule for every sink and every caller: one line per record, nothing
  // a peer wrote can end it or talk to a terminal.
  r.message = logSafeMessage(r.message);
  r.target = escapeControls(r.target);
  spdlog::details::log_msg msg(spdlog::source_loc{}, r.target, toSpd(r.level), r.message);
  for (auto& sink : lg->sinks) {
    try {
      sink->log(msg);
      sink->flush();
    } catch (const std::exception& e) {
      std::lock_guard lock(lg->complaintMutex);
      try {
        *lg->complaints << "Error performing logging.\n\tattempted to log: " << formatLine(r, msg.time)
                        << "\n\trecord: " << describe(r) << "\n\tlogging error: " << e.what() << std::endl;
      } catch (...) {
        // nowhere left to complain
      }
    }
  }
}

}  // namespace detail
}  // namespace hm::log
