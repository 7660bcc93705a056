#pragma once
// What the cases that drive mdns_browse with the real engine share: one
// call on its own thread, and fixtures that run only inside scripts/netns
// (loopback only, or --veth).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "discovery/mdns_browse.h"
#include "fleet_process.h"
#include "logging/log.h"
#include "recording.h"

namespace {

std::string full(const std::string& instance) { return instance + "._velconnect._tcp.local."; }

bool veth() { return std::getenv("HM_NETNS_DEVICES") != nullptr; }

// One mdns_browse call on its own thread, like a pool task.
struct BrowseCall {
  hm::test::RecordingEmitter em;
  std::future<hm::bridge::Answer> answer;
  BrowseCall() {
    answer = std::async(std::launch::async, [this] { return hm::mdnsBrowse({"mdns_browse", "main", {}}, em); });
  }
  // A call still browsing (a test that stopped early) is ended by another
  // call, which is left running with its emitter never freed.
  ~BrowseCall() {
    if (answer.valid() && answer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
      new BrowseCall;
      answer.wait_for(std::chrono::seconds(10));
    }
  }
};

class BrowseNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::ostringstream quiet;
    logDir() = hm::test::uniqueTempDir("hm-mdns-net-");
    hm::log::install({hm::log::Level::Debug, "test", logDir(), {}, nullptr, &quiet});
    // One engine for the suite, as for the program.
    hm::mdnsBrowseResetForTests([] { return hm::mdns::createAvahiEngine(); });
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(logDir()); }
  static std::filesystem::path& logDir() {
    static std::filesystem::path p;
    return p;
  }
  static std::string logText() {
    std::ifstream f(logDir() / "test.log");
    return {std::istreambuf_iterator<char>(f), {}};
  }
  void SetUp() override {
    if (!std::getenv("HM_NETNS_INSIDE")) GTEST_FAIL() << "run inside scripts/netns";
  }
  // Ends the running browse the only way the command knows: by starting
  // another one. That one is left running (and its emitter alive, never
  // freed); the next call stops it.
  static void finish(BrowseCall& c) {
    auto* stopper = new BrowseCall;
    ASSERT_EQ(c.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(c.answer.get().value.is_null());
    (void)stopper;
  }
};

class BrowseLoopback : public BrowseNet {
  void SetUp() override {
    BrowseNet::SetUp();
    if (veth()) GTEST_SKIP() << "loopback-only cases";
  }
};

class BrowseVeth : public BrowseNet {
  void SetUp() override {
    BrowseNet::SetUp();
    if (!veth()) GTEST_SKIP() << "needs scripts/netns --veth";
  }

 protected:
  // From here on this side's queries leave from 10.99.0.1, which the device
  // side reaches only through a router (this side), as from another subnet.
  // Changes the routes of both namespaces for the rest of the process.
  static void routeFromAnotherSubnet() {
    std::string dev = std::getenv("HM_NETNS_DEVICES");
    ASSERT_EQ(std::system("ip addr add 10.99.0.1/32 dev lo && "
                          "ip route replace 10.213.0.0/24 dev veth-host src 10.99.0.1"), 0);
    ASSERT_EQ(std::system((dev + " ip route add 10.99.0.0/24 via 10.213.0.1").c_str()), 0);
  }
};

}  // namespace
