// mdns_browse end to end against the simulated fleet, with the real Avahi
// engine, inside a private namespace (run by tests/mdns/suite).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/log.h"

#include "../bridge/fake_transport.h"
#include "browse_fixture.h"
#include "fleet_process.h"
#include "discovery/mdns_browse.h"
#include "main/commands.h"
#include "mdns/unicast_query.h"
#include "recording.h"

using namespace hm;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The last MDNS_SCAN_ADD payload for a service.
std::optional<json> lastAdd(const std::vector<test::EmittedEvent>& ev, const std::string& name) {
  std::optional<json> out;
  for (const auto& e : ev)
    if (e.name == "MDNS_SCAN_ADD" && e.payload.value("name", "") == name) out = e.payload;
  return out;
}

auto hasAdd(const std::string& name, size_t n = 1) {
  return [name, n](const std::vector<test::EmittedEvent>& ev) {
    return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_ADD", name) >= n;
  };
}

std::set<std::string> addressSet(const json& entry) {
  std::set<std::string> s;
  for (const auto& a : entry["addresses"]) s.insert(a.get<std::string>());
  return s;
}

TEST_F(BrowseLoopback, ReportsEntriesChangesRemovalsAndRestarts) {
  test::FleetProcess fleet(json{
      {"devices",
       {{{"name", "Stage Left"},
         {"id", "left"},
         {"host", "amp-12.local."},
         {"addresses", {"127.0.1.12"}},
         {"port", 8080},
         {"txt_raw",
          {"serial", "vendor_id=", "model_id=7", {{"hex", "6d6f64656c3dfffe"}}, "model_id=9", "firmware_version=1.2.0"}}},
        {{"name", "Stage Right"}, {"id", "right"}, {"addresses", {"127.0.1.13"}}, {"txt", {{"serial", "R2"}}}}}}});
  auto call = std::make_unique<BrowseCall>();
  ASSERT_TRUE(call->em.waitFor([](auto& ev) { return hasAdd(full("Stage Left"))(ev) && hasAdd(full("Stage Right"))(ev); }));

  auto entry = *lastAdd(call->em.events(), full("Stage Left"));
  // Every member, in order, and nothing else.
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(entry.size(), 5u);
  EXPECT_EQ(entry["name"], "Stage Left._velconnect._tcp.local.");
  EXPECT_EQ(entry["host"], "amp-12.local.");
  EXPECT_EQ(entry["port"], 8080);
  EXPECT_EQ(entry["addresses"], json::array({"127.0.1.12"}));
  EXPECT_EQ(entry["properties"],
            (json{{"serial", ""}, {"vendor_id", ""}, {"model_id", "9"}, {"model", ""}, {"firmware_version", "1.2.0"}}));
  for (const auto& e : call->em.events()) {
    EXPECT_TRUE(e.name == "MDNS_SCAN_ADD" || e.name == "MDNS_SCAN_REMOVE") << e.name;
    EXPECT_EQ(e.source, "main");
  }

  // A changed TXT record: a second add with the same name.
  fleet.post("/devices/left/txt", {{"txt", {{"serial", "L1"}, {"firmware_version", "1.3.0"}}}});
  ASSERT_TRUE(call->em.waitFor(hasAdd(full("Stage Left"), 2)));
  EXPECT_EQ(lastAdd(call->em.events(), full("Stage Left"))->at("properties"),
            (json{{"serial", "L1"}, {"firmware_version", "1.3.0"}}));

  // A goodbye: the removal carries the name of the add.
  fleet.del("/devices/right");
  ASSERT_TRUE(call->em.waitFor([](auto& ev) {
    return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_REMOVE", full("Stage Right")) == 1;
  }));

  // Restart: the first call is answered null, the new one reports the
  // remaining device again from the engine's cache.
  auto second = std::make_unique<BrowseCall>();
  ASSERT_EQ(call->answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(call->answer.get().value.is_null());
  EXPECT_TRUE(second->em.waitFor(hasAdd(full("Stage Left")), 5s));
  EXPECT_EQ(second->em.count("MDNS_SCAN_ADD", full("Stage Right")), 0u);
  finish(*second);

  auto text = logText();
  for (const char* line : {"[app][DEBUG] Starting/Restarting MDNS scan\n",
                           "[app][DEBUG] MDNS_SCAN_ADD: Stage Left._velconnect._tcp.local.\n",
                           "[app][DEBUG] MDNS_SCAN_REMOVE: Stage Right._velconnect._tcp.local.\n",
                           "[app][DEBUG] MDNS service stopped\n",
                           "[app][DEBUG] MDNS unhandled event: SearchStarted(",
                           "[app][DEBUG] MDNS unhandled event: ServiceFound(",
                           // Avahi's own messages go to the same log.
                           "[mdns][INFO] Joining mDNS multicast group"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(BrowseLoopback, HostileAnnouncementsNeitherCrashNorStallTheBrowse) {
  json many = json::array();
  // As many as fit an mDNS packet (9000 bytes): 1500 bare keys.
  for (int i = 0; i < 1500; ++i) many.push_back(fmt::format("{:04x}", i));
  json devices = json::array({
      {{"name", "Many TXT"}, {"id", "many"}, {"addresses", {"127.0.2.1"}}, {"txt_raw", many}, {"serve", false}},
      {{"name", "Long key"},
       {"id", "long"},
       {"addresses", {"127.0.2.2"}},
       {"txt_raw", {std::string(255, 'k'), {{"hex", "6e756c00623d0061"}}}},
       {"serve", false}},
      {{"name", "Amp 1 \"Bühne\" ☀ a\\b"}, {"id", "odd"}, {"addresses", {"127.0.2.3"}}, {"serve", false}},
      {{"name", "Port zero"}, {"id", "p0"}, {"addresses", {"127.0.2.4"}}, {"port", 0}, {"serve", false}},
      {{"name", "Port max"}, {"id", "pmax"}, {"addresses", {"127.0.2.5"}}, {"port", 65535}, {"serve", false}},
      {{"name", "No address"}, {"id", "noaddr"}, {"host", "nowhere.local."}, {"addresses", json::array()}},
      {{"name", "Flapper"}, {"id", "flap"}, {"addresses", {"127.0.2.6"}}, {"serve", false}},
  });
  test::FleetProcess fleet(json{{"devices", devices},
                                {"generate", {{"count", 40}, {"name", "Storm {i}"}, {"id", "storm-{i}"},
                                              {"host", "storm-{i}.local."}, {"ipv4", "127.0.3.1"},
                                              {"serve", false}}}});
  auto call = std::make_unique<BrowseCall>();
  fleet.post("/storm", {{"per_second", 2000}, {"seconds", 2}});
  fleet.post("/devices/flap/flap", {{"times", 15}, {"interval_ms", 100}});
  for (const char* n : {"Many TXT", "Long key", "Amp 1 \"Bühne\" ☀ a\\b", "Port zero", "Port max", "Storm 1", "Storm 40"})
    EXPECT_TRUE(call->em.waitFor(hasAdd(full(n)), 20s)) << n;

  auto ev = call->em.events();
  EXPECT_EQ(lastAdd(ev, full("Port zero"))->at("port"), 0);
  EXPECT_EQ(lastAdd(ev, full("Port max"))->at("port"), 65535);
  auto longKey = lastAdd(ev, full("Long key"))->at("properties");
  EXPECT_EQ(longKey[std::string(255, 'k')], "");
  EXPECT_EQ(longKey[std::string("nul\0b", 5)], std::string("\0a", 2));
  EXPECT_EQ(lastAdd(ev, full("No address")), std::nullopt);  // nothing to reach it by

  // After all that, a new device is still reported promptly.
  fleet.post("/devices", {{"name", "Late"}, {"id", "late"}, {"addresses", {"127.0.2.9"}}, {"serve", false}});
  EXPECT_TRUE(call->em.waitFor(hasAdd(full("Late")), 10s));
  // The flapping device ends announced: its last event is an add.
  std::this_thread::sleep_for(3s);
  ev = call->em.events();
  std::string lastFlap;
  for (const auto& e : ev)
    if ((e.name == "MDNS_SCAN_ADD" && e.payload.value("name", "") == full("Flapper")) ||
        (e.name == "MDNS_SCAN_REMOVE" && e.payload == full("Flapper")))
      lastFlap = e.name;
  EXPECT_EQ(lastFlap, "MDNS_SCAN_ADD");
  ASSERT_TRUE(lastAdd(ev, full("Many TXT")));
  EXPECT_EQ(lastAdd(ev, full("Many TXT"))->at("properties").size(), 1500u);
  finish(*call);
}

TEST_F(BrowseLoopback, DeviceThatLosesPowerLeavesTheList) {
  test::FleetProcess fleet(json{{"devices",
                                 {{{"name", "Fragile"}, {"id", "fragile"}, {"addresses", {"127.0.1.40"}},
                                   {"host_ttl", 4}, {"serve", false}}}}});
  auto call = std::make_unique<BrowseCall>();
  ASSERT_TRUE(call->em.waitFor(hasAdd(full("Fragile"))));
  fleet.kill9();  // no goodbye at all
  EXPECT_TRUE(call->em.waitFor(
      [](auto& ev) { return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_REMOVE", full("Fragile")) == 1; }, 30s));
  finish(*call);
}

TEST_F(BrowseLoopback, RescanDropsSilentDevicesAndKeepsLiveOnes) {
  test::FleetProcess fleet(json{{"devices",
                                 {{{"name", "Alive"}, {"id", "alive"}, {"addresses", {"127.0.1.60"}}, {"serve", false}},
                                  {{"name", "Gone"}, {"id", "gone"}, {"addresses", {"127.0.1.61"}}, {"serve", false}}}}});
  auto call = std::make_unique<BrowseCall>();
  ASSERT_TRUE(call->em.waitFor([](auto& ev) { return hasAdd(full("Alive"))(ev) && hasAdd(full("Gone"))(ev); }));
  // No goodbye: the cache would keep it for minutes. The wait also lets the
  // responder send what it had queued before the device went silent.
  fleet.post("/devices/gone/vanish");
  auto removedGone = [](auto& ev) {
    return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_REMOVE", full("Gone")) == 1;
  };
  EXPECT_FALSE(call->em.waitFor(removedGone, 4s));

  auto a = mdnsRescan({"mdns_rescan", "main", {}}, call->em);
  ASSERT_EQ(a.kind, bridge::Answer::Kind::Value) << a.error;
  EXPECT_TRUE(call->em.waitFor(removedGone, RESCAN_SETTLE + 5s));
  std::this_thread::sleep_for(1s);
  // The device still there was neither removed nor announced again.
  EXPECT_EQ(call->em.count("MDNS_SCAN_REMOVE", full("Alive")), 0u);
  EXPECT_EQ(call->em.count("MDNS_SCAN_ADD", full("Alive")), 1u);
  EXPECT_EQ(call->answer.wait_for(0s), std::future_status::timeout);  // the same browse goes on

  // The new browse still follows changes and returns.
  fleet.post("/devices/gone/announce");
  EXPECT_TRUE(call->em.waitFor(hasAdd(full("Gone"), 2), 10s));
  fleet.post("/devices/alive/txt", {{"txt", {{"serial", "A2"}}}});
  EXPECT_TRUE(call->em.waitFor(hasAdd(full("Alive"), 2), 10s));
  finish(*call);
}

// The browse started with the program, taken over by the page's first call,
// then a reload of the page and one more call: each call ends the browse
// before it, and afterwards exactly one browse runs (a device announced
// last reaches the newest call, and no other). Runs in a process of its
// own (tests/mdns/suite): the early browse happens once per process.
class EarlyBrowse : public BrowseNet {
 protected:
  void SetUp() override {
    BrowseNet::SetUp();
    if (veth()) GTEST_SKIP() << "loopback-only cases";
    mdnsBrowseResetForTests([] { return mdns::createAvahiEngine(); });
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
  }
};

TEST_F(EarlyBrowse, ReloadAndSecondCallEachLeaveOneBrowse) {
  test::FleetProcess fleet(json{{"devices", {{{"name", "Early"}, {"id", "early"}, {"addresses", {"127.0.1.50"}}}}}});
  const auto before = logText().size();
  mdnsStartEarly();
  for (int i = 0; i < 500 && logText().find("MDNS browse started before the window", before) == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);

  // The page's first call takes the early browse over and reports what it found.
  auto first = std::make_unique<BrowseCall>();
  ASSERT_TRUE(first->em.waitFor(hasAdd(full("Early")), 10s));

  // The page reloads within the early browse's two minutes: its new call
  // stops the running browse and reports the device again from the cache.
  auto reload = std::make_unique<BrowseCall>();
  ASSERT_EQ(first->answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first->answer.get().value.is_null());
  ASSERT_TRUE(reload->em.waitFor(hasAdd(full("Early")), 10s));

  // One more call does the same.
  auto another = std::make_unique<BrowseCall>();
  ASSERT_EQ(reload->answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reload->answer.get().value.is_null());
  ASSERT_TRUE(another->em.waitFor(hasAdd(full("Early")), 10s));

  fleet.post("/devices", {{"name", "Later"}, {"id", "later"}, {"addresses", {"127.0.1.51"}}});
  ASSERT_TRUE(another->em.waitFor(hasAdd(full("Later")), 10s));
  std::this_thread::sleep_for(1s);  // time for a second browse, were there one, to report it too
  EXPECT_EQ(first->em.count("MDNS_SCAN_ADD", full("Later")), 0u);
  EXPECT_EQ(reload->em.count("MDNS_SCAN_ADD", full("Later")), 0u);
  EXPECT_GE(another->em.count("MDNS_SCAN_ADD", full("Later")), 1u);
  EXPECT_EQ(another->answer.wait_for(0s), std::future_status::timeout);  // still browsing

  const auto text = logText().substr(before);
  EXPECT_EQ(occurrences(text, "[app][DEBUG] MDNS browse started before the window\n"), 1u);
  EXPECT_EQ(occurrences(text, "[app][DEBUG] Starting/Restarting MDNS scan\n"), 3u);
  EXPECT_EQ(occurrences(text, "[app][DEBUG] MDNS service stopped\n"), 2u);
  finish(*another);
}

TEST_F(BrowseVeth, ReportsIpv4AndIpv6AddressesOfAHost) {
  test::FleetProcess fleet(
      json{{"devices",
            {{{"name", "Dual"},
              {"id", "dual"},
              {"host", "dual.local."},
              {"addresses", {"10.213.0.11", "fd00:213::11"}},
              {"port", 8080}},
             {{"name", "Multi"},
              {"id", "multi"},
              {"host", "multi.local."},
              {"addresses", {"10.213.0.21", "10.213.0.22", "fd00:213::21", "fd00:213:0:0:0:0:0:22"}}}}}},
      true);
  auto call = std::make_unique<BrowseCall>();
  ASSERT_TRUE(call->em.waitFor([](auto& ev) { return hasAdd(full("Dual"))(ev) && hasAdd(full("Multi"))(ev); }));
  // The address records may trail the first report by a moment.
  auto want = std::set<std::string>{"10.213.0.11", "fd00:213::11"};
  auto wantMulti = std::set<std::string>{"10.213.0.21", "10.213.0.22", "fd00:213::21", "fd00:213::22"};
  ASSERT_TRUE(call->em.waitFor(
      [&](auto& ev) {
        auto d = lastAdd(ev, full("Dual"));
        auto m = lastAdd(ev, full("Multi"));
        return d && m && addressSet(*d) == want && addressSet(*m) == wantMulti;
      },
      10s));
  auto ev = call->em.events();
  for (const auto& name : {full("Dual"), full("Multi")}) {
    auto e = lastAdd(ev, name);
    EXPECT_EQ(e->at("addresses").size(), addressSet(*e).size()) << "each address once";
  }
  // One instance seen over IPv4 and IPv6 is one service: a goodbye removes it once.
  fleet.del("/devices/dual");
  ASSERT_TRUE(call->em.waitFor(
      [](auto& ev) { return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_REMOVE", full("Dual")) == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(call->em.count("MDNS_SCAN_REMOVE", full("Dual")), 1u);
  finish(*call);
}

// A range asked through the bridge, as the page does: every device listed
// once, the addresses without one named, and the bridge answering meanwhile.
TEST_F(BrowseVeth, RangeListsEveryDeviceAndNamesTheSilentAddresses) {
  json generate = {{"count", 20},         {"name", "Range {i}"},       {"id", "r{i}"},
                   {"host", "range-{i}.local."}, {"ipv4", "10.213.0.101"}, {"serve", false}};
  test::FleetProcess fleet(json{{"generate", generate}}, true);
  auto transport = std::make_shared<bridge::test::FakeTransport>();
  auto bridge = bridge::Bridge::create(transport);
  bridge->setOrigin("http://localhost:41234/");
  test::RecordingEmitter em;
  bridge->setOwnCommandHandler([&em](const bridge::Call& c, bridge::Emitter&) { return handleOwnCommand(c, em); });

  auto range = transport->send("mdns_query_address", {{"address", "10.213.0.101-150"}});
  // Another call through the bridge while the range is asked: an unknown
  // command, answered at once by the program's handler.
  auto slowest = 0ms;
  int probes = 0;
  while (range.wait_for(50ms) == std::future_status::timeout) {
    auto t0 = std::chrono::steady_clock::now();
    auto probe = transport->call("ping");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    EXPECT_EQ(probe.error, "command ping not found");
    ++probes;
  }
  EXPECT_GT(probes, 5);
  EXPECT_LT(slowest, 500ms) << "the bridge waited on the range";

  auto answer = range.get();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["kind"], "range");
  std::set<std::string> names, answered;
  for (const auto& n : answer.value["names"]) names.insert(n.get<std::string>());
  for (const auto& a : answer.value["answered"]) answered.insert(a["address"].get<std::string>());
  json silent = json::array();
  std::set<std::string> wantNames, wantAnswered;
  for (int i = 1; i <= 20; ++i) {
    wantNames.insert(full(fmt::format("Range {}", i)));
    wantAnswered.insert(fmt::format("10.213.0.{}", 100 + i));
  }
  for (int i = 121; i <= 150; ++i) silent.push_back(fmt::format("10.213.0.{}", i));
  EXPECT_EQ(names, wantNames);
  EXPECT_EQ(answered, wantAnswered);
  EXPECT_EQ(answer.value["silent"], silent);
  // One responder answers for the whole fleet at each address: still each device once.
  auto ev = em.events();
  for (const auto& name : wantNames) EXPECT_EQ(test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_ADD", name), 1u) << name;
  EXPECT_EQ(ev.size(), 20u);

  // The whole last octet is one range.
  EXPECT_EQ(mdns::expandTarget("10.213.7.0-255").addresses.size(), 256u);
}

// Asked directly, as for a device that multicast does not reach.
TEST_F(BrowseVeth, DeviceIsFoundByAddress) {
  test::FleetProcess fleet(json{{"devices",
                                 {{{"name", "By Address"},
                                   {"id", "byaddr"},
                                   {"host", "byaddr.local."},
                                   {"addresses", {"10.213.0.31", "fd00:213::31"}},
                                   {"port", 8080},
                                   {"txt", {{"serial", "BA1"}, {"firmware_version", "2.0.0"}}},
                                   {"serve", false}}}}},
                           true);
  test::RecordingEmitter em;
  for (const char* addr : {"10.213.0.31", "fd00:213::31"}) {
    auto a = handleOwnCommand({"mdns_query_address", "main", {{"address", addr}}}, em);
    ASSERT_EQ(a.kind, bridge::Answer::Kind::Value) << addr << ": " << a.error;
    EXPECT_EQ(a.value["names"], json::array({full("By Address")}));
    auto e = lastAdd(em.events(), full("By Address"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->at("host"), "byaddr.local.");
    EXPECT_EQ(e->at("port"), 8080);
    EXPECT_EQ(addressSet(*e), (std::set<std::string>{"10.213.0.31", "fd00:213::31"}));
    EXPECT_EQ(e->at("properties"), (json{{"serial", "BA1"}, {"firmware_version", "2.0.0"}}));
  }
  // A host name is resolved by the system (here through this namespace's own
  // hosts file, so no name query is sent anywhere) and each of its addresses asked.
  auto hosts = logDir() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n10.213.0.31 amp-31.venue.test\nfd00:213::31 amp-31.venue.test\n";
  auto nsswitch = logDir() / "nsswitch.conf";
  std::ofstream(nsswitch) << "hosts: files\n";
  // scripts/netns gives this process a mount namespace of its own.
  ASSERT_EQ(std::system(("mount --bind " + hosts.string() + " /etc/hosts && mount --bind " + nsswitch.string() +
                         " /etc/nsswitch.conf").c_str()),
            0);
  test::RecordingEmitter named;
  auto byName = handleOwnCommand({"mdns_query_address", "main", {{"address", "amp-31.venue.test"}}}, named);
  auto unknown = handleOwnCommand({"mdns_query_address", "main", {{"address", "amp-32.venue.test"}}}, named);
  (void)std::system("umount /etc/hosts /etc/nsswitch.conf");
  ASSERT_EQ(byName.kind, bridge::Answer::Kind::Value) << byName.error;
  EXPECT_EQ(byName.value["kind"], "name");
  EXPECT_EQ(byName.value["names"], json::array({full("By Address")}));
  EXPECT_EQ(named.count("MDNS_SCAN_ADD", full("By Address")), 1u) << "one device behind both addresses";
  std::set<std::string> asked;
  for (const auto& x : byName.value["answered"]) asked.insert(x["address"].get<std::string>());
  for (const auto& x : byName.value["silent"]) asked.insert(x.get<std::string>());
  EXPECT_EQ(asked, (std::set<std::string>{"10.213.0.31", "fd00:213::31"}));
  EXPECT_EQ(unknown.kind, bridge::Answer::Kind::Error);
  EXPECT_EQ(unknown.error.rfind("Cannot find the host name amp-32.venue.test: ", 0), 0u) << unknown.error;

  for (auto [addr, error] : std::vector<std::pair<std::string, std::string>>{
           {"10.213.0.99", "No device at 10.213.0.99 answered"},
           {"10.213.0.31; rm -rf /", "Not an IP address, host name or range: 10.213.0.31; rm -rf /"},
           {"10.213.0.999", "Not an IP address, host name or range: 10.213.0.999"},
           {"10.213.0.0-10.213.1.0", "The range 10.213.0.0-10.213.1.0 holds 257 addresses; at most 256 can be asked at once"},
           {"10.213.0.60-10", "The range 10.213.0.60-10 ends before it starts"},
           {"10.213.0.10-300", "Not a range of IPv4 addresses: 10.213.0.10-300 (write it as 10.0.4.10-60)"},
           {"fd00:213::1-ff", "Only IPv4 addresses can be given as a range: fd00:213::1-ff"},
           {"", "Not an IP address, host name or range: "}}) {
    auto a = handleOwnCommand({"mdns_query_address", "main", {{"address", addr}}}, em);
    EXPECT_EQ(a.kind, bridge::Answer::Kind::Error) << addr;
    EXPECT_EQ(a.error, error);
  }

  // From another subnet.
  routeFromAnotherSubnet();
  test::RecordingEmitter routedEm;
  auto routed = handleOwnCommand({"mdns_query_address", "main", {{"address", "10.213.0.31"}}}, routedEm);
  ASSERT_EQ(routed.kind, bridge::Answer::Kind::Value) << routed.error;
  EXPECT_TRUE(lastAdd(routedEm.events(), full("By Address")));
}

}  // namespace
