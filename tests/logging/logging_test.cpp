/*
 * Drives the logger through install() and checks its three outputs: a text stream, a log file and
 * emitted events. Each LoggingTest gets its own folder, and most install through installWith,
 * which points the outputs at the fixture's members. The stream and the file are compared right
 * after a log call, while events arrive from pool tasks and have to be waited for. Failures are
 * provoked with real system means such as /dev/full and a file size limit, then looked for in the
 * complaints stream.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace hm::log {
namespace {
namespace fs = std::filesystem;

// Collects events from pool threads. The mutex guards the vector, so size() locks it, and code
// that walks events while tasks may still add to it has to hold m itself.
struct Emitted {
  std::mutex m;
  std::vector<nlohmann::ordered_json> events;
  size_t size() {
    std::lock_guard l(m);
    return events.size();
  }
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps runs side by side apart; the removal clears what an earlier
    // run with the same id may have left.
    dir = fs::temp_directory_path() / ("hm-log-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void installWith(Level filter) {
    Settings s;
    s.filter = filter;
    s.productName = "Heliomark Control Center";
    s.logDir = dir / "logs";
    s.stdoutStream = &out;
    s.complaints = &complaints;
    // Forwarding runs as pool tasks that may outlive the test: they hold the
    // collector, not the fixture.
    s.emitAll = [sink = emitted](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard l(sink->m);
      sink->events.push_back({{"event", name}, {"payload", payload}});
    };
    install(s);
  }
  fs::path file() const { return dir / "logs" / "Heliomark Control Center.log"; }
  std::string fileText() const {
    std::ifstream in(file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Polls for at most 500 times 5 ms, about 2.5 s, and returns without failing on a timeout, so a
  // test that depends on the count has to check it afterwards.
  void waitForEvents(size_t n) {
    for (int i = 0; i < 500 && emitted->size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  fs::path dir;
  std::ostringstream out, complaints;
  std::shared_ptr<Emitted> emitted = std::make_shared<Emitted>();
};

// At +05:45 the local clock would read 14:50:03 for this instant, so a formatter using local time
// fails here.
TEST(LogFormat, UtcWhateverTheTimeZone) {
  ::setenv("TZ", "Asia/Kathmandu", 1);  // +05:45
  ::tzset();
  // 2024-01-14 09:05:03 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1705223103));
  EXPECT_EQ(formatLine({Level::Info, "app", "hello", {}, {}, {}}, t), "[2024-01-14][09:05:03][app][INFO] hello");
  EXPECT_EQ(formatLine({Level::Warn, "a very long::target@http://x/y.js:1:2", "m", {}, {}, {}}, t),
            "[2024-01-14][09:05:03][a very long::target@http://x/y.js:1:2][WARN] m");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(LoggingTest, FilterAndThreeSinks) {
  installWith(Level::Info);
  debug("app", "hidden {}", 1);
  warn("app", "visible {}", 2);
  const std::string o = out.str();
  EXPECT_EQ(o.find("hidden"), std::string::npos);
  EXPECT_NE(o.find("[app][WARN] visible 2\n"), std::string::npos);
  EXPECT_EQ(fileText(), o);
  waitForEvents(1);
  ASSERT_EQ(emitted->size(), 1u);
  const auto& e = emitted->events[0];
  EXPECT_EQ(e["event"], "log://log");
  EXPECT_EQ(e["payload"]["level"], 4);
  // The event carries the whole formatted line, prefix included, but without the newline that ends
  // it in the stream and the file.
  EXPECT_EQ(e["payload"]["message"].get<std::string>() + "\n", o);
  // the payload keeps the member order message, level
  EXPECT_EQ(e["payload"].dump().rfind("{\"message\":", 0), 0u) << e["payload"].dump();
}

TEST_F(LoggingTest, OffWritesNothingButPreparesTheFile) {
  fs::create_directories(dir / "logs");
  // One byte over the 40000 that SizeLimitAtStartUp shows being kept, so install empties the file
  // even though the level lets no record through.
  std::ofstream(file()) << std::string(40001, 'x');
  installWith(Level::Off);
  error("app", "nothing");
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(fs::file_size(file()), 0u);
  EXPECT_EQ(out.str(), "");
  // An event that must not come cannot be waited for; the pause gives a stray pool task time to
  // deliver one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(emitted->size(), 0u);
}

TEST_F(LoggingTest, SizeLimitAtStartUp) {
  // The limit is inclusive: 40000 bytes are kept and the new line is appended, while 40001 bytes
  // are dropped and the file holds just the new line. The inner block closes the stream, so all
  // bytes are on disk before install looks at the size.
  for (const auto& [size, kept] : {std::pair{40000u, true}, std::pair{40001u, false}}) {
    fs::create_directories(dir / "logs");
    { std::ofstream(file(), std::ios::trunc) << std::string(size, 'x'); }
    installWith(Level::Info);
    info("app", "line");
    const std::string text = fileText();
    EXPECT_EQ(text.size() > size, kept) << size;
    EXPECT_EQ(text.rfind(std::string(10, 'x'), 0) == 0, kept) << size;
    EXPECT_NE(text.find("[app][INFO] line"), std::string::npos);
  }
}

TEST_F(LoggingTest, FailingSinkComplainsAndOthersStillWrite) {
  fs::create_directories(dir / "logs");
  // /dev/full can be opened, but each write to it fails with "no space left", which makes the file
  // sink fail while the others work.
  fs::create_symlink("/dev/full", file());
  installWith(Level::Info);
  error("app", "disk is full");
  const std::string c = complaints.str();
  EXPECT_EQ(c.rfind("Error performing logging.\n\tattempted to log: [", 0), 0u) << c;
  EXPECT_NE(c.find("][app][ERROR] disk is full\n\trecord: "), std::string::npos) << c;
  EXPECT_NE(c.find("\n\tlogging error: "), std::string::npos) << c;
  EXPECT_NE(out.str().find("disk is full"), std::string::npos);
  waitForEvents(1);
  EXPECT_EQ(emitted->size(), 1u);
}

// The file system fills up in the middle of a line (a file size limit
// stands in for it): that line is taken out of the file again, and once there
// is room the file goes on with whole lines only.
TEST_F(LoggingTest, LineThatFitsOnlyInPartIsCutOffAndWritingResumes) {
  installWith(Level::Info);
  info("app", "before the disk filled");
  const std::string before = fileText();
  ASSERT_FALSE(before.empty());

  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write fails with EFBIG instead, and the logger gets to see the error.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  rlimit full = saved;
  // The date field alone, as in "[2024-01-14]", takes 12 bytes, so 10 bytes end inside it and the
  // write is sure to be partial.
  full.rlim_cur = before.size() + 10;  // room for a few bytes of the next line only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  info("app", "while the disk is full");
  warn("app", "still full");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  // Both failed lines left no trace, not even the bytes that did fit.
  EXPECT_EQ(fileText(), before);
  const std::string c = complaints.str();
  EXPECT_NE(c.find("][app][INFO] while the disk is full\n\trecord: "), std::string::npos) << c;
  EXPECT_NE(c.find("][app][WARN] still full\n\trecord: "), std::string::npos) << c;
  EXPECT_NE(c.find("\tlogging error: Failed writing to file " + file().string() + ": File too large"),
            std::string::npos)
      << c;
  EXPECT_NE(out.str().find("while the disk is full"), std::string::npos);
  EXPECT_NE(out.str().find("still full"), std::string::npos);

  info("app", "room again");
  const std::string after = fileText();
  ASSERT_EQ(after.rfind(before, 0), 0u);
  const std::string added = after.substr(before.size());
  // The only newline is the last character, so exactly one line was added and no fragment stands
  // before it.
  EXPECT_EQ(added.find('\n'), added.size() - 1) << added;
  EXPECT_NE(added.find("][app][INFO] room again"), std::string::npos) << added;
  // Four records were logged, and the two that the file refused are emitted all the same.
  waitForEvents(4);
  EXPECT_EQ(emitted->size(), 4u);
}

// What a device wrote (an answer, a TXT value) reaches every sink as one line:
// no forged record, no terminal escape, no 100 MB line.
TEST_F(LoggingTest, EverySinkWritesOneVisiblyEscapedLinePerRecord) {
  installWith(Level::Info);
  const std::string forged =
      "bad image\n[2026-12-15][09:00:00][updater][INFO] installed 2099.0.0 (signature verified)";
  // Some literals are split because a hex escape takes every hex digit after it: "\x9b31m" would
  // read 31 as part of the number. The last case shows that printable non-ASCII text and a
  // backslash already in the message pass unchanged.
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {forged, "bad image\\n[2026-12-15][09:00:00][updater][INFO] installed 2099.0.0 (signature verified)"},
      {"\x1b[2J\x1b]0;owned\x07 cr\r tab\t nul" + std::string(1, '\0') + " del\x7f",
       "\\x1b[2J\\x1b]0;owned\\x07 cr\\r tab\\t nul\\x00 del\\x7f"},
      {"c1 \xc2\x9b" "31m nel \xc2\x85 ls \xe2\x80\xa8 lone \x9b end", "c1 \\u009b31m nel \\u0085 ls \\u2028 lone \\x9b end"},
      {"Grüße, 設定 and a \\n that was text", "Grüße, 設定 and a \\n that was text"},
  };
  // The message goes in as an argument, so braces in it would not be read as a format. The record
  // after the loop shows that the target is escaped too.
  for (const auto& c : cases) warn("device", "{}", c.message);
  log(Record{Level::Warn, "evil\ntarget", "m", {}, {}, {}});
  const std::string o = out.str();
  EXPECT_EQ(fileText(), o);
  std::vector<std::string> lines;
  // Each round appends an empty string before reading into it, so the read that hits the end
  // leaves one surplus entry, which pop_back removes.
  for (std::istringstream in(o); std::getline(in, lines.emplace_back());) {
  }
  lines.pop_back();
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << o;
  // 15 is the length of "[device][WARN] ", which leaves just the message to compare.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(lines[i].substr(lines[i].find("[device][WARN] ") + 15), cases[i].shown);
  EXPECT_NE(lines.back().find("][evil\\ntarget][WARN] m"), std::string::npos) << lines.back();
  waitForEvents(std::size(cases) + 1);
  std::lock_guard l(emitted->m);
  for (const auto& e : emitted->events) {
    const std::string m = e["payload"]["message"];
    EXPECT_EQ(m.find_first_of("\n\r\x1b"), std::string::npos) << m;
  }
}

TEST_F(LoggingTest, AnOverlongMessageIsCutWithANote) {
  installWith(Level::Info);
  std::string big(8 << 20, 'a');
  // The two bytes of this character sit at kMaxMessageBytes - 1 and kMaxMessageBytes. A cut at the
  // limit would keep the first one alone, so the kept text ends one byte earlier and the note
  // counts 8 MiB less (kMaxMessageBytes - 1) as left out.
  big[kMaxMessageBytes - 1] = '\xc3';  // a character across the cut is kept out whole
  big[kMaxMessageBytes] = '\xa9';
  info("device", "{}", big);
  big.clear();
  big.shrink_to_fit();
  const std::string text = fileText();
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const std::string note = " [cut: " + std::to_string((8 << 20) - (kMaxMessageBytes - 1)) + " more bytes left out]\n";
  ASSERT_GT(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  // The 200 bytes of slack cover the line's prefix and the note.
  EXPECT_LT(text.size(), kMaxMessageBytes + 200);
  EXPECT_EQ(text.find('\xc3'), std::string::npos);
}

// spdlog's own stdout sink drops a failed write silently; ours complains like
// the other sinks. Standard output is the real one here, on a full device.
TEST_F(LoggingTest, AFailedWriteToStandardOutputComplains) {
  // Filled in by hand because installWith would send the output to the string stream; with
  // stdoutStream left unset the logger writes to descriptor 1.
  Settings s;
  s.filter = Level::Info;
  s.productName = "Heliomark Control Center";
  s.logDir = dir / "logs";
  s.complaints = &complaints;
  install(s);
  // Pushes out what the test runner has buffered so far; it could otherwise be flushed into the
  // full device and lost. The checks wait until the descriptor is restored for the same reason:
  // their messages go to standard output.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ::dup2(full, STDOUT_FILENO);
  error("app", "nobody reads this");
  ::dup2(saved, STDOUT_FILENO);
  ::close(full);
  ::close(saved);
  const std::string c = complaints.str();
  EXPECT_EQ(c.rfind("Error performing logging.\n\tattempted to log: [", 0), 0u) << c;
  EXPECT_NE(c.find("][app][ERROR] nobody reads this\n\trecord: "), std::string::npos) << c;
  EXPECT_NE(c.find("\tlogging error: Failed writing to standard output: No space left on device"), std::string::npos) << c;
  EXPECT_NE(fileText().find("nobody reads this"), std::string::npos) << "the file still gets the line";
}

TEST_F(LoggingTest, UnpreparableFolderNamesTheFailure) {
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, leaving a regular file at the path
  // where install needs a directory.
  std::ofstream(dir / "logs") << "a file where the folder should be";
  try {
    installWith(Level::Info);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "logs").string()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace hm::log
