// The engine's own network checks, inside a private namespace (run by
// tests/mdns/suite): they must name what keeps devices from being seen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "discovery/mdns_browse.h"
#include "main/commands.h"
#include "mdns/engine.h"
#include "recording.h"

using namespace hm;

namespace {

// The result points into st.checks, so st must outlive it. An unknown id throws, which fails the
// test instead of passing for a check that is not ok.
const mdns::NetworkCheck& check(const mdns::NetworkStatus& st, const std::string& id) {
  for (const auto& c : st.checks)
    if (c.id == id) return c;
  throw std::runtime_error("no check " + id);
}

class NetStatus : public ::testing::Test {
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so outside the namespace no test
    // gets as far as taking the machine's own lo down.
    if (!std::getenv("HM_NETNS_INSIDE")) GTEST_FAIL() << "run inside scripts/netns";
  }
};

TEST_F(NetStatus, LoopbackOnlyIsNamedAndLoDownFailsEveryCheck) {
  auto st = mdns::networkStatus();
  EXPECT_FALSE(check(st, "interface").ok);
  EXPECT_EQ(check(st, "interface").detail, "Only the loopback interface is up");
  EXPECT_TRUE(check(st, "port").ok);
  ASSERT_FALSE(st.interfaces.empty());
  EXPECT_EQ(st.interfaces[0].name, "lo");
  EXPECT_TRUE(st.interfaces[0].used);

  ASSERT_EQ(std::system("ip link set lo down"), 0);
  st = mdns::networkStatus();
  // Brought up again before the results are looked at: check() can throw and end the test, and lo
  // would then stay down for whatever runs next in this namespace.
  std::system("ip link set lo up");
  EXPECT_EQ(check(st, "interface").detail, "No network interface is up");
  EXPECT_FALSE(check(st, "ipv4").ok);
  EXPECT_FALSE(check(st, "route").ok);
  for (const auto& i : st.interfaces) EXPECT_FALSE(i.used) << i.name;
}

TEST_F(NetStatus, VethInterfaceIsListedWithItsAddresses) {
  if (!std::getenv("HM_NETNS_DEVICES")) GTEST_SKIP() << "needs scripts/netns --veth";
  auto st = mdns::networkStatus();
  for (const char* id : {"interface", "ipv4", "route", "port"}) EXPECT_TRUE(check(st, id).ok) << id;
  // Without this flag the test would pass when veth-host is missing from the list, since the loop
  // would then expect nothing.
  bool seen = false;
  for (const auto& i : st.interfaces)
    if (i.name == "veth-host") {
      seen = true;
      EXPECT_TRUE(i.used && i.up && i.multicast && !i.loopback);
      EXPECT_NE(std::find(i.addresses.begin(), i.addresses.end(), "10.213.0.1"), i.addresses.end());
    }
  EXPECT_TRUE(seen);
}

// Another program binds UDP 5353 without sharing it: the engine then does
// without IPv4 and says so only in its log; the status says it in words.
TEST_F(NetStatus, PortHeldExclusivelyIsNamed) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5353);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  // Linux shares a UDP port only when both sockets ask for it. This one does not, and it must be
  // bound before the engine is created, so that the engine finds the port taken.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  auto engine = mdns::createAvahiEngine();
  EXPECT_TRUE(mdns::ipv4SocketRefused());
  // Plain auto copies the entry; a reference would dangle once the temporary status is gone at the
  // end of this statement.
  auto c = check(mdns::networkStatus(), "port");
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.detail.find("UDP port 5353"), std::string::npos);

  // The command carries it to the page.
  test::RecordingEmitter em;
  auto a = handleOwnCommand({"mdns_status", "main", {}}, em);
  ASSERT_EQ(a.kind, bridge::Answer::Kind::Value);
  bool named = false;
  for (const auto& j : a.value["checks"]) named = named || (j["id"] == "port" && j["ok"] == false);
  EXPECT_TRUE(named) << a.value.dump();
  EXPECT_EQ(a.value["interfaces"][0]["name"], "lo");
  // Exactly interface, ipv4, route and port, so adding a check means changing this number.
  EXPECT_EQ(a.value["checks"].size(), 4u);
  ::close(fd);
}

}  // namespace
