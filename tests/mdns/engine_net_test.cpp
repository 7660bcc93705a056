// The Avahi engine against the simulated fleet, inside a private namespace
// (run by tests/mdns/suite through scripts/netns).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "fleet_process.h"
#include "mdns/engine.h"
#include "recording.h"

using namespace hm;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Passed to both browse and stopBrowse, and the tail of every full name the cases wait for, so it
// keeps its trailing dot: "A" becomes "A._velconnect._tcp.local.".
const std::string kType = "_velconnect._tcp.local.";

std::string full(const std::string& instance) { return instance + "." + kType; }

// Sorted, so that a comparison does not depend on the order in which the engine lists the
// addresses.
std::vector<std::string> texts(const std::vector<mdns::IpAddress>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.text());
  std::sort(out.begin(), out.end());
  return out;
}

bool veth() { return std::getenv("HM_NETNS_DEVICES") != nullptr; }

class EngineNet : public ::testing::Test {
 protected:
  // A fatal failure or a skip raised here keeps gtest from running the test body, so outside the
  // namespace no fleet or engine is started.
  void SetUp() override {
    if (!std::getenv("HM_NETNS_INSIDE")) GTEST_FAIL() << "run inside scripts/netns";
    if (veth()) GTEST_SKIP() << "loopback-only cases";
  }
};

TEST_F(EngineNet, ResolvesEveryFieldAndKeepsTxtInRecordOrder) {
  test::FleetProcess fleet(json{{"devices",
                                 {{{"name", "Stage Left"},
                                   {"host", "amp-1.local."},
                                   {"addresses", {"127.0.1.1"}},
                                   {"port", 8081},
                                   {"txt_raw", {"serial=S1", "bare", "empty=", "dup=first", {{"hex", "6e3dff00"}}, "dup=second"}}}}}});
  auto engine = mdns::createAvahiEngine();
  test::StreamReader stream(engine->browse(kType));
  std::vector<mdns::Event> seen;
  // Events read on the way to the match are gathered in seen, for the checks on the start of the
  // stream below.
  auto e = test::waitEvent(stream, test::resolvedNamed(full("Stage Left")), 20s, &seen);
  ASSERT_TRUE(e);
  const auto& s = std::get<mdns::ServiceResolved>(*e).service;
  EXPECT_EQ(s.hostName, "amp-1.local.");
  EXPECT_EQ(s.port, 8081);
  EXPECT_EQ(texts(s.addresses), std::vector<std::string>{"127.0.1.1"});
  // A bare key has no value (nullopt), while "empty=" has an empty one. Both "dup" entries stay,
  // each in its own place. The explicit length 2 keeps the zero byte in the value of "n".
  std::vector<mdns::TxtProperty> want{{"serial", "S1"},         {"bare", std::nullopt},
                                      {"empty", ""},            {"dup", "first"},
                                      {"n", std::string("\xff\0", 2)}, {"dup", "second"}};
  EXPECT_EQ(s.txt, want);
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<mdns::SearchStarted>(seen.front()));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const mdns::Event& ev) {
    auto* f = std::get_if<mdns::ServiceFound>(&ev);
    return f && f->fullName == full("Stage Left") && f->type == kType;
  }));
}

TEST_F(EngineNet, ReportsChangesRemovalsAndStops) {
  test::FleetProcess fleet(json{{"devices",
                                 {{{"name", "A"}, {"id", "a"}, {"addresses", {"127.0.1.1"}}, {"txt", {{"v", "1"}}}},
                                  {{"name", "B"}, {"id", "b"}, {"addresses", {"127.0.1.2"}}}}}});
  auto engine = mdns::createAvahiEngine();
  test::StreamReader stream(engine->browse(kType));
  std::vector<mdns::Event> seenB;
  ASSERT_TRUE(test::waitEvent(stream, test::resolvedNamed(full("A")), 20s, &seenB));

  // A data change is reported as a new resolution.
  fleet.post("/devices/a/txt", {{"txt", {{"v", "2"}}}});
  // Reading goes on in the same stream, so the resolution taken by the first wait cannot match
  // again.
  auto e = test::waitEvent(stream, test::resolvedNamed(full("A")), 20s, &seenB);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<mdns::ServiceResolved>(*e).service.txt, (std::vector<mdns::TxtProperty>{{"v", "2"}}));

  // A goodbye removes the service.
  fleet.del("/devices/b");
  EXPECT_TRUE(test::waitEvent(stream, test::removedNamed(full("B")), 20s, &seenB));
  for (auto& ev : seenB) std::cerr << mdns::describe(ev) << "\n";

  // Stopping delivers "search stopped", then the stream ends.
  engine->stopBrowse(kType);
  // The loop also ends after two quiet seconds, so ended() below is what shows that the stream was
  // really closed. Events still queued before the stop may come first; only the last one must be
  // SearchStopped.
  std::vector<mdns::Event> rest;
  while (auto ev = stream.nextFor(2s)) rest.push_back(*ev);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::holds_alternative<mdns::SearchStopped>(rest.back()));
  EXPECT_TRUE(stream.ended());

  // A new browse reports what the cache holds at once.
  test::StreamReader again(engine->browse(kType));
  // The same engine is used, as the cache belongs to it. The limit of 3s instead of 20s is what
  // tests "at once".
  EXPECT_TRUE(test::waitEvent(again, test::resolvedNamed(full("A")), 3s));
}

TEST_F(EngineNet, SilentDeviceIsRemovedWhenItsRecordsExpire) {
  test::FleetProcess fleet(json{{"devices",
                                 {{{"name", "Short"},
                                   {"id", "short"},
                                   {"addresses", {"127.0.1.3"}},
                                   {"host_ttl", 4}}}}});
  auto engine = mdns::createAvahiEngine();
  test::StreamReader stream(engine->browse(kType));
  ASSERT_TRUE(test::waitEvent(stream, test::resolvedNamed(full("Short"))));
  auto t0 = std::chrono::steady_clock::now();
  fleet.post("/devices/short/vanish");
  EXPECT_TRUE(test::waitEvent(stream, test::removedNamed(full("Short")), 30s));
  auto took = std::chrono::steady_clock::now() - t0;
  // The bound is below the lifetime of 4s because the records may already have aged when the
  // device fell silent: one received 1s earlier has only 3s left. A goodbye would take effect
  // after about one second.
  EXPECT_GT(took, 2s);  // not a goodbye: the records had to run out

  // It comes back when it announces again.
  fleet.post("/devices/short/announce");
  // The browse was never stopped, so the return has to arrive on the stream that reported the
  // removal.
  EXPECT_TRUE(test::waitEvent(stream, test::resolvedNamed(full("Short")), 20s));
}

}  // namespace
