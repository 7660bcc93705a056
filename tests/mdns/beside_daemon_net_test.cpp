// The engine beside Debian's avahi-daemon in the same namespace, as on a
// desktop, and "Add by address" against a device that runs Avahi as its
// responder (run by tests/mdns/suite inside private namespaces; the daemon
// through tests/mdns/avahi-daemon).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "browse_fixture.h"
#include "discovery/mdns_browse.h"
#include "fleet_process.h"
#include "logging/log.h"
#include "main/commands.h"
#include "recording.h"

using namespace hm;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

// tests/mdns/avahi-daemon as a child: started at once, stopped by its PID.
class AvahiDaemon {
 public:
  AvahiDaemon(std::filesystem::path dir, std::vector<std::string> args, bool deviceSide = false)
      : dir_(std::move(dir)) {
    if (deviceSide) {
      std::istringstream is(std::getenv("HM_NETNS_DEVICES"));
      for (std::string w; is >> w;) argv_.push_back(w);
    }
    argv_.push_back((test::sourceDir() / "tests/mdns/avahi-daemon").string());
    argv_.insert(argv_.end(), args.begin(), args.end());
    start();
  }
  ~AvahiDaemon() { stop(); }

  // Returns once the daemon says it is up and has published what it was given.
  void start() {
    stop();
    logFile_ = dir_ / ("avahi-daemon-" + std::to_string(++runs_) + ".log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv;
    for (auto& a : argv_) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200; ++i) {
      auto text = log();
      bool services = std::find(argv_.begin(), argv_.end(), "--service") == argv_.end() ||
                      text.find("successfully established") != std::string::npos;
      if (text.find("Server startup complete") != std::string::npos && services) return;
      int st;
      ASSERT_EQ(waitpid(pid_, &st, WNOHANG), 0) << "avahi-daemon ended: " << text;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "avahi-daemon did not start: " << log();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  std::string log() const { return readFile(logFile_); }

 private:
  std::filesystem::path dir_, logFile_;
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

size_t distinctAdds(const std::vector<test::EmittedEvent>& ev) {
  std::set<std::string> names;
  for (const auto& e : ev)
    if (e.name == "MDNS_SCAN_ADD") names.insert(e.payload.value("name", ""));
  return names.size();
}

class BesideDaemonLoopback : public BrowseLoopback {};
class BesideDaemonVeth : public BrowseVeth {};

// The daemon was there first, as on a desktop; it is restarted while the
// browse is still finding the fleet.
TEST_F(BesideDaemonLoopback, FleetOf300IsFoundAndStaysThroughADaemonRestart) {
  // A LAN's MTU: with loopback's 65536 the engine's query packets grow past
  // what the fleet reads, and some devices wait for a repeat (bench/discovery).
  ASSERT_EQ(std::system("ip link set lo mtu 1500"), 0);
  AvahiDaemon daemon(logDir(), {});
  test::FleetProcess fleet(json{{"serve", false},
                                {"generate",
                                 {{"count", 300},
                                  {"name", "Amp {i}"},
                                  {"id", "amp-{i}"},
                                  {"host", "amp-{i}.local."},
                                  {"ipv4", "127.0.1.1"},
                                  {"port", 8080},
                                  {"txt", {{"serial", "SN{i}"}, {"firmware_version", "1.2.0"}}}}}});
  auto call = std::make_unique<BrowseCall>();
  auto* em = &call->em;

  ASSERT_TRUE(em->waitFor([](auto& ev) { return distinctAdds(ev) >= 100; }, 60s)) << distinctAdds(em->events());
  daemon.stop();
  daemon.start();
  ASSERT_TRUE(em->waitFor([](auto& ev) { return distinctAdds(ev) == 300; }, 60s)) << distinctAdds(em->events());
  // The daemon came back sharing the port with the engine.
  EXPECT_NE(daemon.log().find("Detected another IPv4 mDNS stack"), std::string::npos) << daemon.log();

  fleet.post("/devices", json{{"name", "After Restart"}, {"id", "late"}, {"addresses", {"127.0.1.250"}},
                              {"txt", {{"serial", "LATE"}}}, {"serve", false}});
  ASSERT_TRUE(em->waitFor(
      [](auto& ev) { return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_ADD", full("After Restart")) > 0; },
      20s));
  EXPECT_EQ(distinctAdds(em->events()), 301u);
  EXPECT_EQ(em->count("MDNS_SCAN_REMOVE"), 0u);

  // Avahi's warning about the second stack is information in the app's log.
  auto text = logText();
  EXPECT_NE(text.find("[mdns][INFO] Another mDNS responder has UDP port 5353 open on this computer (IPv4)"),
            std::string::npos);
  EXPECT_EQ(text.find("Detected another"), std::string::npos);
  EXPECT_EQ(text.find("[mdns][WARN]"), std::string::npos) << text;
  finish(*call);
}

// A device whose responder is Avahi, asked directly: on its own link, and
// from another subnet through a router.
TEST_F(BesideDaemonVeth, AvahiResponderAnswersAnAddressQueryFromItsOwnLinkOnly) {
  auto service = logDir() / "amp.service";
  std::ofstream(service) << R"(<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Avahi Amp</name>
  <service>
    <type>_velconnect._tcp</type>
    <port>8080</port>
    <txt-record>serial=AV1</txt-record>
    <txt-record>firmware_version=2.1.0</txt-record>
  </service>
</service-group>
)";
  AvahiDaemon device(logDir(), {"--ipv6", "--host-name", "avahi-amp", "--service", service.string()}, true);

  for (const char* addr : {"10.213.0.2", "fd00:213::2"}) {
    test::RecordingEmitter em;
    auto a = handleOwnCommand({"mdns_query_address", "main", {{"address", addr}}}, em);
    ASSERT_EQ(a.kind, bridge::Answer::Kind::Value) << addr << ": " << a.error;
    EXPECT_EQ(a.value["names"], json::array({full("Avahi Amp")}));
    auto ev = em.events();
    ASSERT_FALSE(ev.empty());
    const auto& e = ev.back().payload;
    EXPECT_EQ(e.at("host"), "avahi-amp.local.");
    EXPECT_EQ(e.at("port"), 8080);
    EXPECT_EQ(e.at("properties").dump(), R"({"serial":"AV1","firmware_version":"2.1.0"})");
  }

  // Off the device's link. The fleet's responder answers these
  // (BrowseVeth.DeviceIsFoundByAddress); Avahi drops a unicast query from a
  // source that is not on its link.
  routeFromAnotherSubnet();
  test::RecordingEmitter em;
  auto routed = handleOwnCommand({"mdns_query_address", "main", {{"address", "10.213.0.2"}}}, em);
  EXPECT_EQ(routed.kind, bridge::Answer::Kind::Error);
  EXPECT_EQ(routed.error, "No device at 10.213.0.2 answered");
  EXPECT_TRUE(em.events().empty());
}

}  // namespace
