// Time from the start of mdns_browse until every one of N devices has been
// emitted as MDNS_SCAN_ADD, with the CPU time and peak memory of this process.
// With "rescan" after the limit: once all are listed, mdns_rescan, and the
// time until the engine has confirmed every one again (its debug line
// "<name>: seen again after the rescan" per device).
// With "hold SECONDS": once all are listed, stays browsing that long and adds
// the CPU seconds of that time (whatever the fleet changes meanwhile).
// Run by bench/discovery/run inside a private namespace.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fstream>
#include <sstream>

#include "logging/log.h"
#include "discovery/mdns_browse.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// HM_BENCH_EVENTS: one line per event with its wall-clock time, for
// bench/discovery/timeline: "<seconds> start", "<seconds> add <name>" and
// every log line at trace level as "<seconds> log <line>".
std::ofstream* events = nullptr;
std::mutex eventsLock;

void event(const std::string& what) {
  if (!events) return;
  double t = now();
  std::lock_guard l(eventsLock);
  *events << std::fixed << t << ' ' << what << '\n';
}

// Devices the engine confirmed after the rescan, counted from its log.
std::mutex seenLock;
std::condition_variable seenCv;
size_t seenAgain = 0;
std::chrono::steady_clock::time_point lastSeen{};

void logLine(const std::string& line) {
  event("log " + line);
  if (line.find(": seen again after the rescan") == std::string::npos) return;
  std::lock_guard l(seenLock);
  ++seenAgain;
  lastSeen = std::chrono::steady_clock::now();
  seenCv.notify_all();
}

// Time-stamps each log line as it is written (the logger writes in the
// calling thread).
class StampedLines : public std::streambuf {
  std::string line_;
  int overflow(int c) override {
    if (c == '\n') {
      logLine(line_);
      line_.clear();
    } else if (c != EOF) {
      line_.push_back(char(c));
    }
    return c;
  }
};

struct CountingEmitter : hm::bridge::Emitter {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> names;
  size_t adds = 0;
  std::chrono::steady_clock::time_point first{};
  void emitFrom(const std::string&, const std::string& event, const hm::bridge::Json& payload) override {
    if (event != "MDNS_SCAN_ADD") return;
    ::event("add " + payload.value("name", ""));
    std::lock_guard l(m);
    if (!adds) first = std::chrono::steady_clock::now();
    ++adds;
    names.insert(payload.value("name", ""));
    cv.notify_all();
  }
  void emitAll(const std::string&, const hm::bridge::Json&) override {}
};

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("HM_NETNS_INSIDE")) {
    std::fprintf(stderr, "usage (inside scripts/netns): %s DEVICES [TIMEOUT_SECONDS [rescan | hold SECONDS]]\n",
                 argv[0]);
    return 2;
  }
  const size_t want = std::stoul(argv[1]);
  const int limit = argc > 2 ? std::atoi(argv[2]) : 120;
  const bool rescan = argc > 3 && std::string(argv[3]) == "rescan";
  const int hold = argc > 4 && std::string(argv[3]) == "hold" ? std::atoi(argv[4]) : 0;
  if (const char* file = std::getenv("HM_BENCH_EVENTS"); file || rescan) {
    if (file) events = new std::ofstream(file);
    static StampedLines stamped;
    static std::ostream stampedStream(&stamped);
    const char* dir = std::getenv("HM_BENCH_LOG_DIR");
    // The rescan is counted from debug lines; trace would cost the engine time.
    hm::log::install({file ? hm::log::Level::Trace : hm::log::Level::Debug, "bench", dir ? dir : "/tmp", {}, nullptr,
                      &stampedStream});
  } else if (const char* dir = std::getenv("HM_BENCH_LOG_DIR")) {
    static std::ostringstream quiet;
    hm::log::install({hm::log::Level::Trace, "bench", dir, {}, nullptr, &quiet});
  }
  CountingEmitter em;
  auto t0 = std::chrono::steady_clock::now();
  event("start");
  std::thread([&em] { hm::mdnsBrowse({"mdns_browse", "main", {}}, em); }).detach();
  bool all;
  {
    std::unique_lock l(em.m);
    all = em.cv.wait_for(l, std::chrono::seconds(limit), [&] { return em.names.size() >= want; });
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // -1: not asked, or not every device confirmed within the limit.
  double rescanSeconds = -1;
  size_t confirmed = 0, addsBefore = 0;
  if (rescan && all) {
    {
      std::lock_guard l(em.m);
      addsBefore = em.adds;
    }
    auto r0 = std::chrono::steady_clock::now();
    hm::bridge::Answer a = hm::mdnsRescan({"mdns_rescan", "main", {}}, em);
    if (a.kind == hm::bridge::Answer::Kind::Error) std::fprintf(stderr, "rescan: %s\n", a.error.c_str());
    std::unique_lock l(seenLock);
    bool again = seenCv.wait_for(l, std::chrono::seconds(limit), [&] { return seenAgain >= want; });
    confirmed = seenAgain;
    if (again) rescanSeconds = std::chrono::duration<double>(lastSeen - r0).count();
  }
  double holdCpu = -1;
  size_t holdAdds = 0;
  if (hold > 0 && all) {
    // Ready to be driven: the caller starts the fleet's changes now.
    std::printf("{\"listed\": true}\n");
    std::fflush(stdout);
    size_t adds0;
    {
      std::lock_guard l(em.m);
      adds0 = em.adds;
    }
    std::this_thread::sleep_for(std::chrono::seconds(hold));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    holdCpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(ru.ru_utime) - seconds(ru.ru_stime);
    std::lock_guard l(em.m);
    holdAdds = em.adds - adds0;
  }
  std::lock_guard l(em.m);
  double first = em.adds ? std::chrono::duration<double>(em.first - t0).count() : -1;
  std::printf("{\"impl\": \"host\", \"devices\": %zu, \"found\": %zu, \"adds\": %zu, \"seconds\": %.3f, "
              "\"first_seconds\": %.3f, \"cpu_seconds\": %.3f, \"peak_rss_mb\": %.1f",
              want, em.names.size(), addsBefore ? addsBefore : em.adds, took, first,
              seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_maxrss / 1024.0);
  if (rescan)
    std::printf(", \"rescan_seconds\": %.3f, \"rescan_confirmed\": %zu, \"rescan_adds\": %zu", rescanSeconds,
                confirmed, em.adds - addsBefore);
  if (hold > 0)
    std::printf(", \"hold_seconds\": %d, \"hold_cpu_seconds\": %.3f, \"hold_adds\": %zu", hold, holdCpu, holdAdds);
  std::printf("}\n");
  std::fflush(stdout);
  if (events) {
    std::lock_guard el(eventsLock);
    events->flush();
  }
  _exit(all && (!rescan || rescanSeconds >= 0) && (!hold || holdCpu >= 0) ? 0 : 1);  // the browse thread blocks for good
}
