// The choice of interfaces, with the real engine and a fleet device on the
// far side of the veth pair (run by tests/mdns/suite under --veth).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "browse_fixture.h"
#include "discovery/mdns_browse.h"
#include "main/commands.h"
#include "services/services.h"

using namespace hm;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class InterfacesVeth : public BrowseVeth {
 protected:
  static json use(const json& names) {
    test::RecordingEmitter em;
    auto a = handleOwnCommand({"mdns_set_interfaces", "main", {{"interfaces", names}}}, em);
    EXPECT_EQ(a.kind, bridge::Answer::Kind::Value) << a.error;
    return a.value;
  }
  // The interfaces mdns_status calls used.
  static std::set<std::string> used() {
    test::RecordingEmitter em;
    std::set<std::string> out;
    auto status = handleOwnCommand({"mdns_status", "main", {}}, em);
    for (const auto& i : status.value["interfaces"])
      if (i["used"] == true) out.insert(i["name"].get<std::string>());
    return out;
  }
  // The fleet leaves its addresses behind: each case has its own.
  static json device(const std::string& address) {
    return json{{"devices",
                 {{{"name", "Far Side"}, {"id", "far"}, {"host", "far.local."}, {"addresses", {address}},
                   {"serve", false}}}}};
  }
};

const auto nowhereElse = RESCAN_SETTLE + 1500ms;

TEST_F(InterfacesVeth, ADeviceIsFoundOnlyOnAChosenInterface) {
  test::FleetProcess fleet(device("10.213.0.41"), true);
  const auto far = full("Far Side");
  auto call = std::make_unique<BrowseCall>();
  ASSERT_TRUE(call->em.waitFor([&](auto& ev) { return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_ADD", far) > 0; }));
  EXPECT_EQ(used(), (std::set<std::string>{"lo", "veth-host"}));

  // Loopback only: the device is out of reach, and leaves once the answers had time.
  EXPECT_EQ(use({"lo"}), (json{{"interfaces", {"lo"}}}));
  EXPECT_EQ(used(), (std::set<std::string>{"lo"}));
  ASSERT_TRUE(call->em.waitFor(
      [&](auto& ev) { return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_REMOVE", far) == 1; }, nowhereElse));
  const auto adds = call->em.count("MDNS_SCAN_ADD", far);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(call->em.count("MDNS_SCAN_ADD", far), adds) << "seen through an interface not chosen";

  // The veth side: found again, on the same browse.
  use({"veth-host"});
  EXPECT_EQ(used(), (std::set<std::string>{"veth-host"}));
  ASSERT_TRUE(call->em.waitFor(
      [&](auto& ev) { return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_ADD", far) > adds; }));
  EXPECT_EQ(call->em.count("MDNS_SCAN_REMOVE", far), 1u);

  use(json::array());
  EXPECT_EQ(used(), (std::set<std::string>{"lo", "veth-host"}));
  finish(*call);
}

// The program's engine takes the choice kept in the settings file before any
// page runs, read by the settings service's own code.
TEST_F(InterfacesVeth, KeptChoiceAppliesFromTheStart) {
  test::FleetProcess fleet(device("10.213.0.42"), true);
  const auto far = full("Far Side");
  auto dir = logDir() / "config";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / services::kSettingsFile) << R"({"discovery.addresses": [], "discovery.interfaces": ["lo"]})";
  mdnsInterfacesAtStart(services::readSettings(dir));
  mdnsBrowseResetForTests(nullptr);
  auto call = std::make_unique<BrowseCall>();
  std::this_thread::sleep_for(nowhereElse);
  EXPECT_EQ(call->em.count("MDNS_SCAN_ADD", far), 0u) << "browsed beyond the kept choice";
  EXPECT_EQ(used(), (std::set<std::string>{"lo"}));
  use({"veth-host"});
  EXPECT_TRUE(call->em.waitFor([&](auto& ev) { return test::RecordingEmitter::countLocked(ev, "MDNS_SCAN_ADD", far) > 0; }));
  finish(*call);
  // Later cases get an engine on every interface again.
  mdnsInterfacesAtStart(json{{INTERFACES_SETTING, json::array()}});
  mdnsBrowseResetForTests([] { return mdns::createAvahiEngine(); });
}

}  // namespace
