// The discovery command and its entry building, with a fake engine: no
// network is touched here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <avahi-common/timeval.h>
#include <avahi-core/log.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "logging/log.h"
#include "main/commands.h"
#include "discovery/mdns_browse.h"
#include "mdns/event_loop.h"
#include "mdns/heard.h"
#include "mdns/unicast_query.h"
#include "recording.h"

using namespace hm;
using namespace std::chrono_literals;

namespace {

// Tries IPv4 first and IPv6 second. Text that is neither fails the running test with the text in
// the message.
mdns::IpAddress parse(const std::string& t) {
  uint8_t b[16];
  if (inet_pton(AF_INET, t.c_str(), b) == 1) return mdns::IpAddress::v4(b);
  EXPECT_EQ(inet_pton(AF_INET6, t.c_str(), b), 1) << t;
  return mdns::IpAddress::v6(b);
}

// Compares what text() writes with the one canonical spelling: lower case, no leading zeros, and
// the longest run of zero groups shortened. Each input goes through parse(), so only the bytes of
// the address reach text(), not the way it was typed.
TEST(IpAddressText, Rfc5952) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.213.0.7", "10.213.0.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // on a tie, the first
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"fd00:213::a:B:c", "fd00:213::a:b:c"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse(in).text(), want) << in;
}

// The third address repeats the first on purpose: entries built from this sample must list it
// once. The TXT list stays empty for each test to fill in.
mdns::ResolvedService sample() {
  mdns::ResolvedService s;
  s.fullName = "Stage Left._velconnect._tcp.local.";
  s.serviceType = "_velconnect._tcp.local.";
  s.hostName = "amp-12.local.";
  s.port = 8080;
  s.addresses = {parse("10.213.0.7"), parse("fd00:213::7"), parse("10.213.0.7")};
  return s;
}

// Comparing the dumped string, rather than parsed members, is what pins down the order of the
// members and the absence of spaces. The expected text has two addresses although sample() gives
// three, because the repeated one is dropped.
TEST(MdnsEntry, JsonHasFiveMembersInOrderWrittenCompactly) {
  auto s = sample();
  s.txt = {{"serial", "A1"}};
  EXPECT_EQ(toJson(makeMdnsEntry(s)).dump(),
            R"({"name":"Stage Left._velconnect._tcp.local.","host":"amp-12.local.","port":8080,)"
            R"("addresses":["10.213.0.7","fd00:213::7"],"properties":{"serial":"A1"}})");
  // Without TXT data the properties must still be an empty object, not null, and the highest port
  // must come through unchanged.
  s.txt.clear();
  s.port = 65535;
  auto j = nlohmann::json::parse(toJson(makeMdnsEntry(s)).dump());
  EXPECT_TRUE(j["properties"].is_object());
  EXPECT_EQ(j["port"], 65535);
}

// A value that is not valid UTF-8 becomes empty as a whole: "ok" followed by a cut-off sequence
// gives "", not "ok". A key without a value gives "" too, so a bare key and "key=" look the same
// to the reader of the entry.
TEST(MdnsEntry, TxtValuesDecoding) {
  using P = mdns::TxtProperty;
  struct Case {
    const char* what;
    std::vector<P> txt;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"bare key", {{"serial", std::nullopt}}, {{"serial", ""}}},
      {"key=", {{"serial", ""}}, {{"serial", ""}}},
      {"invalid UTF-8", {{"model", std::string("\xff\xfe", 2)}}, {{"model", ""}}},
      {"overlong encoding", {{"model", std::string("\xc0\xaf")}}, {{"model", ""}}},
      {"surrogate", {{"model", std::string("\xed\xa0\x80")}}, {{"model", ""}}},
      {"truncated sequence", {{"model", std::string("ok\xe2\x82")}}, {{"model", ""}}},
      {"UTF-8 kept", {{"model", "Bühne ☀ 𝄞"}}, {{"model", "Bühne ☀ 𝄞"}}},
      {"NUL inside a value", {{"x", std::string("a\0b", 3)}}, {{"x", std::string("a\0b", 3)}}},
      {"later occurrence wins", {{"a", "1"}, {"b", "x"}, {"a", "2"}}, {{"a", "2"}, {"b", "x"}}},
      {"later bare key wins", {{"a", "1"}, {"a", std::nullopt}}, {{"a", ""}}},
      {"value with =", {{"k", "a=b"}}, {{"k", "a=b"}}},
  };
  for (const auto& c : cases) {
    auto s = sample();
    s.txt = c.txt;
    auto e = makeMdnsEntry(s);
    std::map<std::string, std::string> got(e.properties.begin(), e.properties.end());
    EXPECT_EQ(got, c.want) << c.what;
    // Copying into a map would hide a key listed twice; equal sizes show that the entry itself
    // holds each key once.
    EXPECT_EQ(got.size(), e.properties.size()) << c.what;
    // Whatever the bytes, the entry can be written and read back.
    auto j = nlohmann::json::parse(toJson(e).dump());
    for (const auto& [k, v] : c.want) EXPECT_EQ(j["properties"][k], v) << c.what;
  }
}

// Keys and names are treated differently from TXT values: a broken byte is replaced and the rest
// of the text kept, instead of emptying the whole string.
TEST(MdnsEntry, OddKeysAndNamesStillMakeValidJson) {
  auto s = sample();
  s.fullName = std::string("Amp \"1\".5 \xc3\xa9\xff._velconnect._tcp.local.");
  // The last key is built with an explicit length of 4, since a plain literal would end at the
  // NUL. The key of 255 characters must arrive uncut.
  s.txt = {{std::string("k\xff"), "v"}, {std::string(255, 'k'), "long"}, {std::string("n\0ul", 4), "z"}};
  auto e = makeMdnsEntry(s);
  auto j = nlohmann::json::parse(toJson(e).dump());
  // These three bytes are U+FFFD in UTF-8, which stands in for the 0xFF of the key.
  EXPECT_EQ(j["properties"]["k\xef\xbf\xbd"], "v");
  EXPECT_EQ(j["properties"][std::string(255, 'k')], "long");
  EXPECT_EQ(j["properties"][std::string("n\0ul", 4)], "z");
  EXPECT_TRUE(j["name"].get<std::string>().starts_with("Amp \"1\".5 \xc3\xa9"));
  // Names are repaired as a JSON writer's replacement would: one U+FFFD per
  // broken sequence.
  for (std::string odd : {std::string("a\xff" "b"), std::string("\xe2\x82x"), std::string("\xc0\xaf"),
                          std::string("\xed\xa0\x80"), std::string("ok\xf0\x9f\x98")}) {
    s.fullName = s.hostName = odd;
    // The JSON library's own replace mode serves as the reference here. Parsing its output back
    // gives the repaired string, so the check follows that library rather than a list of expected
    // texts.
    const auto written = nlohmann::json::parse(
        nlohmann::json(odd).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const auto entry = toJson(makeMdnsEntry(s));
    EXPECT_EQ(entry["name"], written) << odd;
    EXPECT_EQ(entry["host"], written) << odd;
  }
}

// Command names are compared exactly: a different case, a space at either end, a missing letter or
// a trailing newline is enough for a refusal. The error repeats the name as it came, and nothing
// is emitted.
TEST(OwnCommands, OtherNamesAreRefused) {
  test::RecordingEmitter em;
  for (std::string name : {"mdns_browse ", "MDNS_BROWSE", " mdns_browse", "mdns_brows", "", "mdns_browse\n"}) {
    auto a = handleOwnCommand({name, "main", nlohmann::json::object()}, em);
    EXPECT_EQ(a.kind, bridge::Answer::Kind::Error) << name;
    EXPECT_EQ(a.error, "command " + name + " not found");
  }
  EXPECT_TRUE(em.events().empty());
}

// --- the command, with a fake engine ---------------------------------------

struct FakeEngine : mdns::Engine {
  // The command runs on a thread of its own while the test pushes events and looks at the calls,
  // so every method here takes this lock.
  std::mutex m;
  // The stream of the running browse, or null when there is none; rescan answers from it.
  std::shared_ptr<mdns::EventStream> current;
  int browses = 0;
  // Make the next browse or stopBrowse throw mdns::Error, until the test clears them again.
  bool failBrowse = false, failStop = false;
  // Calls in the order they came, noted before a failure flag is looked at, so attempts that threw
  // are listed as well.
  std::vector<std::string> calls;

  // Hands out a new stream that already holds a SearchStarted event, so a reader has one event
  // waiting before the test pushes its own. A failing browse throws before it is counted: browses
  // holds the successful ones only.
  std::shared_ptr<mdns::EventStream> browse(const std::string& type) override {
    std::lock_guard l(m);
    calls.push_back("browse " + type);
    if (failBrowse) throw mdns::Error("no sockets");
    ++browses;
    current = std::make_shared<mdns::EventStream>();
    current->push(mdns::SearchStarted{"browsing " + type});
    return current;
  }
  // Queues SearchStopped before closing, so the reader meets it ahead of the end of the stream. A
  // failing stop throws first and leaves the stream open; with no browse running, the call is
  // merely recorded.
  void stopBrowse(const std::string& type) override {
    std::lock_guard l(m);
    calls.push_back("stop " + type);
    if (failStop) throw mdns::Error("engine gone");
    if (current) {
      current->push(mdns::SearchStopped{type});
      current->close();
      current.reset();
    }
  }
  // The result says whether there was a browse to renew. The stream is left as it is.
  bool rescan(const std::string& type, std::chrono::milliseconds) override {
    std::lock_guard l(m);
    calls.push_back("rescan " + type);
    return current != nullptr;
  }
  // Records the names in one string: {"lo"} becomes "interfaces lo", and an empty list becomes
  // "interfaces" with nothing after it.
  void setInterfaces(const std::vector<std::string>& names, std::chrono::milliseconds) override {
    std::lock_guard l(m);
    std::string list;
    for (const auto& n : names) list += " " + n;
    calls.push_back("interfaces" + list);
  }
  // Returns a shared pointer, so a test can go on using a stream after stopBrowse has let go of
  // it.
  std::shared_ptr<mdns::EventStream> stream() {
    std::lock_guard l(m);
    return current;
  }
  std::vector<std::string> callsNow() {
    std::lock_guard l(m);
    return calls;
  }
};

// Gives each test a new fake engine, while the log is installed once for the whole suite. The log
// file therefore grows from test to test, and checks on it must count from a noted starting point
// or look at the newest lines.
class Command : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("hm-mdns-unit-" + std::to_string(getpid()));
    log::install({log::Level::Debug, "test", dir_, {}, nullptr, &sink_});
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    // Owned by nobody until the factory below wraps it in a unique_ptr. A test that installs
    // another factory, so that this one never runs, has to delete the engine itself.
    engine_ = new FakeEngine;
    created_ = 0;
    // Puts the discovery code back to its starting state with this factory. created_ counts how
    // often the factory runs, which lets tests check that one engine serves several calls. The
    // factory wraps the same raw pointer each time, so it must not run twice in one test.
    mdnsBrowseResetForTests([this] {
      ++created_;
      return std::unique_ptr<mdns::Engine>(engine_);
    });
  }

  // Log lines with that target at that level, oldest first.
  static std::vector<std::string> appLines(const std::string& level = "DEBUG", const std::string& target = "app") {
    std::ifstream f(dir_ / "test.log");
    std::vector<std::string> out;
    // The tag is searched for anywhere in the line, and what precedes it is cut off, so callers
    // compare the bare message without its time stamp or other prefix.
    const std::string tag = "[" + target + "][" + level + "] ";
    for (std::string l; std::getline(f, l);) {
      auto p = l.find(tag);
      if (p != std::string::npos) out.push_back(l.substr(p + tag.size()));
    }
    return out;
  }
  // The failure is in the log too, as the newest error.
  static void expectLoggedFailure(const std::string& line) {
    const auto errors = appLines("ERROR");
    // back() on an empty vector is undefined, so an empty list has to end the helper here.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), line);
  }

  // Runs the command on another thread, since it blocks for as long as its browse lives. The
  // future comes from std::async, so its destructor waits for the call: a test must end the browse
  // before the future goes out of scope, and em must outlive it. The "window" among the arguments
  // is there to be ignored; events must carry the window of the request.
  std::future<bridge::Answer> start(test::RecordingEmitter& em, const std::string& window = "main") {
    auto f = std::async(std::launch::async, [&em, window] {
      return mdnsBrowse({"mdns_browse", window, {{"window", "ignored"}}}, em);
    });
    // Wait until the browse has started.
    for (int i = 0; i < 500 && !mdnsStartedForTests(); ++i) std::this_thread::sleep_for(2ms);
    // Comes after at most 500 times 2 ms, about 1 s, even if nothing started; tests that depend on
    // the start check it themselves.
    return f;
  }

  FakeEngine* engine_ = nullptr;
  int created_ = 0;
  static inline std::filesystem::path dir_;
  static inline std::ostringstream sink_;
};

// A resolved service whose name and serial both derive from the instance, so services A, B and C
// can be told apart in events.
mdns::ResolvedService svc(const std::string& instance) {
  auto s = sample();
  s.fullName = instance + "._velconnect._tcp.local.";
  s.txt = {{"serial", "S-" + instance}};
  return s;
}

// Follows one browse from start to end. Only resolved and removed services become events; the
// others are just logged. Closing the stream lets the command finish with a null value, after it
// has delivered what was queued.
TEST_F(Command, EmitsResolvedAndRemovedOnlyAndAnswersNullWhenTheStreamCloses) {
  test::RecordingEmitter em;
  // Earlier tests wrote to the same log, so only lines past this count belong to this one.
  auto before = appLines().size();
  auto f = start(em, "second");
  ASSERT_TRUE(mdnsStartedForTests());
  auto s = engine_->stream();
  s->push(mdns::ServiceFound{"_velconnect._tcp.local.", "A._velconnect._tcp.local."});
  s->push(mdns::ServiceResolved{svc("A")});
  // The same service a second time is reported again: the command does not filter repeats.
  s->push(mdns::ServiceResolved{svc("A")});
  s->push(mdns::ServiceRemoved{"_velconnect._tcp.local.", "A._velconnect._tcp.local."});
  s->close();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto a = f.get();
  EXPECT_EQ(a.kind, bridge::Answer::Kind::Value);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(mdnsStartedForTests());  // stays set when the loop ends on its own

  auto ev = em.events();
  // Two adds and one remove. ServiceFound, and the SearchStarted from the fake engine, must not
  // appear here.
  ASSERT_EQ(ev.size(), 3u);
  for (const auto& e : ev) EXPECT_EQ(e.source, "second");
  EXPECT_EQ(ev[0].name, "MDNS_SCAN_ADD");
  // compact, with the five members in their order
  EXPECT_EQ(ev[0].payload.dump(), toJson(makeMdnsEntry(svc("A"))).dump());
  EXPECT_EQ(ev[1].name, "MDNS_SCAN_ADD");
  EXPECT_EQ(ev[1].payload["name"], "A._velconnect._tcp.local.");
  EXPECT_EQ(ev[2].name, "MDNS_SCAN_REMOVE");
  EXPECT_EQ(ev[2].payload, "A._velconnect._tcp.local.");

  auto lines = appLines();
  std::vector<std::string> mine(lines.begin() + before, lines.end());
  // One line for the start, two for the unhandled events SearchStarted and ServiceFound, two adds
  // and one remove make six.
  ASSERT_EQ(mine.size(), 6u);
  EXPECT_EQ(mine[0], "Starting/Restarting MDNS scan");
  EXPECT_TRUE(mine[1].starts_with("MDNS unhandled event: SearchStarted")) << mine[1];
  EXPECT_TRUE(mine[2].starts_with("MDNS unhandled event: ServiceFound")) << mine[2];
  EXPECT_EQ(mine[3], "MDNS_SCAN_ADD: A._velconnect._tcp.local.");
  EXPECT_EQ(mine[4], "MDNS_SCAN_ADD: A._velconnect._tcp.local.");
  EXPECT_EQ(mine[5], "MDNS_SCAN_REMOVE: A._velconnect._tcp.local.");
}

// Only one browse runs at a time. The second call stops the first one's browse, which closes its
// stream and so ends the first call normally, and then browses again on the same engine.
TEST_F(Command, SecondCallStopsTheFirstWhichAnswersNull) {
  test::RecordingEmitter em;
  auto before = appLines().size();
  auto first = start(em);
  auto firstStream = engine_->stream();
  // start() is no help here: it waits for the started flag, which the first call has already set.
  // The loop further down waits for the second browse instead.
  auto second = std::async(std::launch::async, [&] { return mdnsBrowse({"mdns_browse", "main", {}}, em); });
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.get().value.is_null());
  for (int i = 0; i < 500 && engine_->browses < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(engine_->browses, 2);
  EXPECT_EQ(created_, 1);  // one engine for the process
  // The order matters: the old browse has to be stopped before the new one begins.
  EXPECT_EQ(engine_->calls,
            (std::vector<std::string>{"browse _velconnect._tcp.local.", "stop _velconnect._tcp.local.",
                                      "browse _velconnect._tcp.local."}));
  // The second call goes on reporting.
  engine_->stream()->push(mdns::ServiceResolved{svc("B")});
  ASSERT_TRUE(em.waitFor([](auto& ev) { return ev.size() == 1; }, 5s));
  // Still waiting after 50 ms means that the second call has not returned after its event.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);

  auto lines = appLines();
  std::vector<std::string> mine(lines.begin() + before, lines.end());
  // Gives the position of a line, or the size of the list when it is absent, so a result below the
  // size means the line was written.
  auto at = [&](const std::string& t) { return std::find(mine.begin(), mine.end(), t) - mine.begin(); };
  EXPECT_LT(at("MDNS service stopped"), static_cast<long>(mine.size()));
  EXPECT_EQ(std::count(mine.begin(), mine.end(), "Starting/Restarting MDNS scan"), 2);

  // Ends the second call, whose future would otherwise block the end of the test.
  engine_->stopBrowse("_velconnect._tcp.local.");
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
}

// A rescan works on the browse that is already running and does not replace it. With none running,
// the page gets an error to show instead of an empty success.
TEST_F(Command, RescanRenewsTheRunningBrowseOrSaysThereIsNone) {
  test::RecordingEmitter em;
  auto none = handleOwnCommand({"mdns_rescan", "main", {}}, em);
  EXPECT_EQ(none.kind, bridge::Answer::Kind::Error);
  EXPECT_EQ(none.error, "No browse is running");

  auto call = start(em);
  auto a = handleOwnCommand({"mdns_rescan", "main", {}}, em);
  EXPECT_EQ(a.kind, bridge::Answer::Kind::Value) << a.error;
  EXPECT_EQ(engine_->callsNow().back(), "rescan _velconnect._tcp.local.");
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);  // the same browse goes on
  engine_->stopBrowse("_velconnect._tcp.local.");
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
}

// Only names the system lists reach the engine, and not too many of them.
TEST_F(Command, SetInterfacesTakesOnlyListedNames) {
  test::RecordingEmitter em;
  nlohmann::json many = nlohmann::json::array();
  // One more than the limit of 64. All are the same name, so the limit must apply before repeats
  // are dropped.
  for (int i = 0; i < 65; ++i) many.push_back("lo");
  // Pairs of arguments and the exact error for them. The name of 16 letters is one too long for
  // Linux, where 15 is the most. "nosuch0" and "lo; reboot" are short enough and fail only at the
  // comparison with the system's list, hence the different message.
  const std::vector<std::pair<nlohmann::json, std::string>> refused = {
      {nlohmann::json::object(), "missing interfaces"},
      {{{"interfaces", "lo"}}, "Invalid interfaces: expected a list of interface names"},
      {{{"interfaces", many}}, "Invalid interfaces: at most 64 interfaces"},
      {{{"interfaces", {"lo", 7}}}, "Invalid interfaces: not an interface name: 7"},
      {{{"interfaces", {""}}}, "Invalid interfaces: not an interface name: \"\""},
      {{{"interfaces", {"abcdefghijklmnop"}}}, "Invalid interfaces: not an interface name: \"abcdefghijklmnop\""},
      {{{"interfaces", {"lo", "nosuch0"}}}, "No network interface nosuch0"},
      {{{"interfaces", {"lo; reboot"}}}, "No network interface lo; reboot"},
  };
  for (const auto& [args, error] : refused) {
    auto a = handleOwnCommand({"mdns_set_interfaces", "main", args}, em);
    EXPECT_EQ(a.kind, bridge::Answer::Kind::Error) << args.dump();
    EXPECT_EQ(a.error, error) << args.dump();
  }
  // Checked before any valid request: not even the good "lo" from a mixed list may have reached
  // the engine.
  EXPECT_TRUE(engine_->callsNow().empty());
  // The repeated name is accepted and passed on once, both in the answer and to the engine.
  auto lo = handleOwnCommand({"mdns_set_interfaces", "main", {{"interfaces", {"lo", "lo"}}}}, em);
  ASSERT_EQ(lo.kind, bridge::Answer::Kind::Value) << lo.error;
  EXPECT_EQ(lo.value, (nlohmann::json{{"interfaces", {"lo"}}}));
  // An empty list is a valid choice, unlike a missing one, and reaches the engine as an empty
  // list.
  auto all = handleOwnCommand({"mdns_set_interfaces", "main", {{"interfaces", nlohmann::json::array()}}}, em);
  ASSERT_EQ(all.kind, bridge::Answer::Kind::Value) << all.error;
  EXPECT_EQ(engine_->callsNow(), (std::vector<std::string>{"interfaces lo", "interfaces"}));
}

// Avahi's own lines, as libavahi-core 0.8 writes them. Its warning about a
// second mDNS stack is what every desktop with the system's mDNS daemon gets
// at start: information, in plain words. Real faults stay warnings.
TEST_F(Command, AvahiLinesKeepTheirLevelButASharedPortIsInformation) {
  // From here on, what Avahi logs lands in the program's log under the target "mdns", where
  // appLines can find it.
  mdns::routeAvahiLog();
  // Counted first, so that the check below can show that exactly one warning was added.
  const auto warnings = appLines("WARN", "mdns").size();
  for (const char* family : {"IPv4", "IPv6"})
    avahi_log_warn("*** WARNING: Detected another %s mDNS stack running on this host. This makes mDNS unreliable "
                   "and is thus not recommended. ***", family);
  avahi_log_warn("bind() failed: %s", "Address already in use");
  avahi_log_error("Cannot create the server: %s", "Not permitted");
  auto info = appLines("INFO", "mdns");
  ASSERT_GE(info.size(), 2u);
  // Picks the last two information lines: with i = 0 the one before the last, for IPv4, and with i
  // = 1 the last, for IPv6, in the order they were logged above.
  for (int i : {0, 1}) {
    EXPECT_EQ(info[info.size() - 2 + i], std::string("Another mDNS responder has UDP port 5353 open on this computer (") +
                                             (i ? "IPv6" : "IPv4") +
                                             "), usually its own mDNS service, as on most desktops: sharing the port "
                                             "with it");
  }
  auto warn = appLines("WARN", "mdns");
  // Of the three warnings sent, only the bind() one stays a warning; the two about another stack
  // became information.
  ASSERT_EQ(warn.size(), warnings + 1);
  EXPECT_EQ(warn.back(), "bind() failed: Address already in use");
  EXPECT_EQ(appLines("ERROR", "mdns").back(), "Cannot create the server: Not permitted");
}

// A failure to create the engine is remembered. Both calls report it on stderr and in the log and
// give no answer, yet the factory runs only once.
TEST_F(Command, FailedCreationIsReportedAndNotRetried) {
  mdnsBrowseResetForTests([this]() -> std::unique_ptr<mdns::Engine> {
    ++created_;
    throw mdns::Error("no network");
  });
  test::RecordingEmitter em;
  for (int i = 0; i < 2; ++i) {
    // The capture is renewed for each call, so each one must write its own message.
    testing::internal::CaptureStderr();
    auto a = mdnsBrowse({"mdns_browse", "main", {}}, em);
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.kind, bridge::Answer::Kind::None);
    EXPECT_EQ(err, "Failed to create daemon: no network\n");
    expectLoggedFailure("Failed to create daemon: no network");
  }
  EXPECT_EQ(created_, 1);
  EXPECT_FALSE(mdnsStartedForTests());
  // The factory that would have taken ownership was replaced above, so the engine is freed here.
  delete engine_;
}

// When browse throws, the command reports it, gives no answer and leaves the started flag off, so
// the program does not believe that a browse is running.
TEST_F(Command, FailedBrowseLeavesTheFlagCleared) {
  engine_->failBrowse = true;
  test::RecordingEmitter em;
  testing::internal::CaptureStderr();
  auto a = mdnsBrowse({"mdns_browse", "main", {}}, em);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to browse: no sockets\n");
  expectLoggedFailure("Failed to browse: no sockets");
  EXPECT_EQ(a.kind, bridge::Answer::Kind::None);
  EXPECT_FALSE(mdnsStartedForTests());
}

// When the old browse cannot be stopped, the new call gives up before browsing. The first browse
// is still alive then, which is why the flag has to stay set.
TEST_F(Command, FailedStopLeavesTheFlagSetAndStartsNothing) {
  test::RecordingEmitter em;
  auto first = start(em);
  engine_->failStop = true;
  testing::internal::CaptureStderr();
  // Called directly on the test's thread: it returns at once because the stop fails before it
  // could wait on a stream.
  auto a = mdnsBrowse({"mdns_browse", "main", {}}, em);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to shutdown: engine gone\n");
  expectLoggedFailure("Failed to shutdown: engine gone");
  EXPECT_EQ(a.kind, bridge::Answer::Kind::None);
  EXPECT_TRUE(mdnsStartedForTests());
  EXPECT_EQ(engine_->browses, 1);
  // Needed before the clean-up: with the flag still set, stopBrowse would throw and the first call
  // would never end.
  engine_->failStop = false;
  engine_->stopBrowse("_velconnect._tcp.local.");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
}

// The browse started with the program: the first call takes it over and
// delivers what it gathered before, in order, without browsing again.
TEST_F(Command, FirstCallTakesOverTheEarlyBrowseWithEverythingInOrder) {
  mdnsStartEarly();
  // The early browse may come up after mdnsStartEarly has returned, so wait for its stream before
  // pushing to it.
  for (int i = 0; i < 500 && !engine_->stream(); ++i) std::this_thread::sleep_for(2ms);
  auto s = engine_->stream();
  ASSERT_TRUE(s);
  // These three events are queued while no command is there to read them. They must be kept,
  // including the add of A that the later removal cancels.
  s->push(mdns::ServiceResolved{svc("A")});
  s->push(mdns::ServiceResolved{svc("B")});
  s->push(mdns::ServiceRemoved{"_velconnect._tcp.local.", "A._velconnect._tcp.local."});

  test::RecordingEmitter em;
  auto first = start(em);
  s->push(mdns::ServiceResolved{svc("C")});
  // Three events from before the call and one from after it.
  ASSERT_TRUE(em.waitFor([](auto& ev) { return ev.size() == 4; }, 5s));
  auto ev = em.events();
  std::vector<std::string> seen;
  // A removal carries just the name as a string, an addition the whole entry; both are reduced to
  // the event name and the service name.
  for (const auto& e : ev)
    seen.push_back(e.name + " " + (e.payload.is_string() ? e.payload.get<std::string>() : e.payload["name"].get<std::string>()));
  EXPECT_EQ(seen, (std::vector<std::string>{"MDNS_SCAN_ADD A._velconnect._tcp.local.",
                                            "MDNS_SCAN_ADD B._velconnect._tcp.local.",
                                            "MDNS_SCAN_REMOVE A._velconnect._tcp.local.",
                                            "MDNS_SCAN_ADD C._velconnect._tcp.local."}));
  // A single browse for the early start and the call together shows that the stream was taken
  // over, not replaced.
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{"browse _velconnect._tcp.local."}));
  EXPECT_EQ(created_, 1);

  // A later call (the page loaded again) restarts the browse as before.
  auto second = std::async(std::launch::async, [&] { return mdnsBrowse({"mdns_browse", "main", {}}, em); });
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.get().value.is_null());
  for (int i = 0; i < 500 && engine_->browses < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(engine_->browses, 2);
  engine_->stopBrowse("_velconnect._tcp.local.");
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
}

// The counterpart of the take-over: an early browse that waits too long is stopped, and a call
// that comes later starts one of its own on the same engine.
TEST_F(Command, EarlyBrowseNobodyTakesEndsAndTheCallBrowsesAnew) {
  // The second argument sets how long an early browse waits to be taken. 20 ms keeps the test
  // short.
  mdnsBrowseResetForTests([this] { ++created_; return std::unique_ptr<mdns::Engine>(engine_); }, 20ms);
  mdnsStartEarly();
  // Two recorded calls, the browse and its stop, mean that the early browse has come and gone.
  for (int i = 0; i < 500 && engine_->callsNow().size() < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(engine_->callsNow(),
            (std::vector<std::string>{"browse _velconnect._tcp.local.", "stop _velconnect._tcp.local."}));

  test::RecordingEmitter em;
  auto f = start(em);
  EXPECT_EQ(engine_->browses, 2);
  engine_->stream()->push(mdns::ServiceResolved{svc("A")});
  ASSERT_TRUE(em.waitFor([](auto& ev) { return ev.size() == 1; }, 5s));
  engine_->stopBrowse("_velconnect._tcp.local.");
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(created_, 1);
}

// The early start has no caller to answer, so its failure must still reach the first command. That
// command reports the stored error and does not try to create the engine again.
TEST_F(Command, EarlyStartThatCannotCreateTheEngineLeavesTheReportToTheCall) {
  mdnsBrowseResetForTests([this]() -> std::unique_ptr<mdns::Engine> {
    ++created_;
    throw mdns::Error("no network");
  });
  mdnsStartEarly();
  // Waits until the factory has run, so that the failure belongs to the early start and not to the
  // call below.
  for (int i = 0; i < 500 && created_ < 1; ++i) std::this_thread::sleep_for(2ms);
  test::RecordingEmitter em;
  testing::internal::CaptureStderr();
  auto a = mdnsBrowse({"mdns_browse", "main", {}}, em);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create daemon: no network\n");
  EXPECT_EQ(a.kind, bridge::Answer::Kind::None);
  EXPECT_EQ(created_, 1);
  delete engine_;
}

// An emitter that fails ends the command with no answer at all, which differs from the null value
// given when the stream closes. The engine's browse is not stopped by this.
TEST_F(Command, UndeliverableEventEndsTheCallWithoutAnswer) {
  test::RecordingEmitter em;
  em.setFailing(true);
  auto f = start(em);
  engine_->stream()->push(mdns::ServiceResolved{svc("A")});
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().kind, bridge::Answer::Kind::None);
  EXPECT_TRUE(engine_->stream());  // the browse stays registered
}

}  // namespace

// --- answers to a direct query: hostile packets are refused whole ---------

namespace {
// Puts a DNS header of 12 bytes before the records: ID 0x1234, the flags of an answer, no
// questions, and count as the number of answers. The first record therefore begins at offset 12,
// which the name pointers in the test below rely on.
std::vector<uint8_t> answerWith(std::vector<uint8_t> records, uint16_t count) {
  std::vector<uint8_t> p = {0x12, 0x34, 0x84, 0, 0, 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0, 0, 0, 0};
  p.insert(p.end(), records.begin(), records.end());
  return p;
}
// Writes a name in wire form: a length byte before each label and a zero byte at the end, without
// pointers. {"amp", "local"} takes 4 + 6 + 1 = 11 bytes. The length must stay below 64, as higher
// values mean something else in DNS.
std::vector<uint8_t> name(std::initializer_list<std::string> labels) {
  std::vector<uint8_t> out;
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}
}  // namespace

// Builds one good packet by hand with PTR, SRV and TXT, checks the service made from it, and then
// damages copies of it or writes small bad ones. Each of those must be refused.
TEST(UnicastAnswer, ReadsRecordsAndRefusesHostilePackets) {
  const std::string type = "_velconnect._tcp.local.";
  // PTR _velconnect._tcp.local -> "Amp.1" + pointer to the type (offset 12).
  auto ptrOwner = name({"_velconnect", "_tcp", "local"});
  std::vector<uint8_t> rec = ptrOwner;
  // The 5 covers "Amp.1" as a single label, so its dot is part of the instance name and not a
  // separator.
  std::vector<uint8_t> rdata = {5, 'A', 'm', 'p', '.', '1', 0xC0, 12};
  // Type 12 (PTR), class 1, a TTL of 120 s and the length of the data, 8 bytes here.
  rec.insert(rec.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, static_cast<uint8_t>(rdata.size())});
  rec.insert(rec.end(), rdata.begin(), rdata.end());
  // SRV for the instance (owner: pointer to the PTR target) -> amp.local:8080
  size_t instanceAt = 12 + ptrOwner.size() + 10;
  // The owner is a pointer to the PTR data. The type name takes 24 bytes, so that data begins at
  // 12 + 24 + 10 = 46. Type 33 is SRV.
  std::vector<uint8_t> srv = {0xC0, static_cast<uint8_t>(instanceAt), 0, 33, 0, 1, 0, 0, 0, 120};
  auto target = name({"amp", "local"});
  srv.push_back(0);
  // Priority, weight and port take 6 bytes and the target 11, which makes 17.
  srv.push_back(static_cast<uint8_t>(6 + target.size()));
  // Priority 0, weight 0, and port 0x1F90, which is 8080.
  srv.insert(srv.end(), {0, 0, 0, 0, 0x1F, 0x90});
  srv.insert(srv.end(), target.begin(), target.end());
  rec.insert(rec.end(), srv.begin(), srv.end());
  // Type 16 is TXT. Its 8 bytes of data are two strings, each a length byte of 3 and three
  // characters.
  std::vector<uint8_t> txt = {0xC0, static_cast<uint8_t>(instanceAt), 0, 16, 0, 1, 0, 0, 0, 120, 0, 8, 3, 'a', '=', '1', 3, 'b', '=', '2'};
  rec.insert(rec.end(), txt.begin(), txt.end());
  auto good = answerWith(rec, 3);

  mdns::UnicastRecords r;
  ASSERT_TRUE(mdns::parseAnswer(good.data(), good.size(), 0x1234, type, r));
  uint8_t from[4] = {10, 0, 4, 17};
  auto services = mdns::servicesOf(r, type, mdns::IpAddress::v4(from));
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].fullName, "Amp.1._velconnect._tcp.local.");
  EXPECT_EQ(services[0].hostName, "amp.local.");
  EXPECT_EQ(services[0].port, 8080);
  EXPECT_EQ(services[0].addresses[0].text(), "10.0.4.17");  // no A record: the address that answered
  EXPECT_EQ(services[0].txt.size(), 2u);

  auto loop = answerWith({0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 1, 0, 0}, 1);       // points at itself
  auto forward = answerWith({0xC0, 40, 0, 12, 0, 1, 0, 0, 0, 1, 0, 0}, 1);    // points ahead
  // Cuts into the TXT data, the last record. The PTR and SRV before it are intact, and still the
  // packet must be refused.
  auto truncated = std::vector<uint8_t>(good.begin(), good.end() - 3);
  auto longRdata = good;
  // Offset 12 + 24 + 9 = 45 is the low byte of the PTR data length. The data would then run from
  // 46 to 246 in a packet of 103 bytes.
  longRdata[12 + ptrOwner.size() + 9] = 200;  // PTR rdata beyond the packet
  auto wrongId = good;
  wrongId[1] = 0x35;
  auto query = good;
  query[2] = 0;  // not an answer
  auto badTxt = answerWith({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'x'}, 1);  // string longer than the record
  for (auto* p : {&loop, &forward, &truncated, &longRdata, &wrongId, &query, &badTxt}) {
    // r still holds the records of the good packet, and a refused one must leave its instances as
    // they were.
    mdns::UnicastRecords before = r;
    EXPECT_FALSE(mdns::parseAnswer(p->data(), p->size(), 0x1234, type, r));
    EXPECT_EQ(r.instances, before.instances);
  }
}

// Drives the store with times passed in as arguments, so lapsing is tested without waiting. A
// service is given out only while its SRV, its TXT and at least one address are all present and
// within their TTL.
TEST(HeardRecords, WholeOnlyWithSrvTxtAndAnAddressBoundedAndEndedByGoodbyesAndTtl) {
  using Clock = mdns::HeardRecords::Clock;
  const auto t0 = Clock::now();
  // The owner is given as the store receives it, in lower case, while the host in the target keeps
  // its own spelling.
  auto srv = [](const std::string& owner, const std::string& host, uint32_t ttl = 120) {
    mdns::WireRecord w;
    w.type = 33;
    w.owner = owner;
    w.ttl = ttl;
    w.port = 8080;
    w.target = {host, "local"};
    return w;
  };
  auto txt = [](const std::string& owner, uint32_t ttl = 120) {
    mdns::WireRecord w;
    w.type = 16;
    w.owner = owner;
    w.ttl = ttl;
    w.txt = {{"serial", "S1"}};
    return w;
  };
  // Makes an address record that differs only in the last byte, so one host can have several
  // addresses and lose them one by one.
  auto a = [](const std::string& owner, uint8_t last, uint32_t ttl = 120) {
    mdns::WireRecord w;
    w.type = 1;
    w.owner = owner;
    w.ttl = ttl;
    uint8_t b[4] = {10, 0, 0, last};
    w.address = mdns::IpAddress::v4(b);
    return w;
  };
  const std::string type = "_velconnect._tcp.local.";
  // The name as a person would see it, used to ask for the service, while the records are stored
  // under the lower-case key below. The lookup has to bridge the two.
  const std::string amp = "Amp 1." + type;
  const std::string key = "amp 1." + type;  // owners arrive in lower case

  // Room for 8 names, few enough for the flood further down to go past it.
  mdns::HeardRecords h(8);
  h.add({srv(key, "Amp-1")}, t0);
  h.add({txt(key)}, t0);
  EXPECT_FALSE(h.service(amp, type, t0)) << "no address yet";
  h.add({a("amp-1.local.", 7), a("amp-1.local.", 8)}, t0);
  auto s = h.service(amp, type, t0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fullName, amp);
  // The spelling comes from the SRV target, although the addresses were stored under
  // "amp-1.local.".
  EXPECT_EQ(s->hostName, "Amp-1.local.");
  EXPECT_EQ(s->addresses.size(), 2u);
  EXPECT_FALSE(h.service(amp, type, t0 + std::chrono::seconds(121))) << "lapsed with its TTL";

  // A goodbye takes that address away; the last one going takes the service.
  h.add({a("amp-1.local.", 7, 0)}, t0);
  // A TTL of 0 is a goodbye. It takes away the address ending in 7 only, so the service stays with
  // the one ending in 8.
  ASSERT_TRUE(h.service(amp, type, t0));
  EXPECT_EQ(h.service(amp, type, t0)->addresses.size(), 1u);
  h.add({a("amp-1.local.", 8, 0)}, t0);
  EXPECT_FALSE(h.service(amp, type, t0));

  // A flood of names keeps at most the limit; once they lapse, there is room again.
  for (int i = 0; i < 100; ++i) h.add({srv("x" + std::to_string(i) + "." + type, "h")}, t0);
  EXPECT_LE(h.names(), 8u);
  // At 200 s everything with a TTL of 120 s has lapsed, so the names of the flood must make way
  // for this one.
  h.add({srv("late." + type, "h")}, t0 + std::chrono::seconds(200));
  h.add({txt("late." + type)}, t0 + std::chrono::seconds(200));
  EXPECT_LE(h.names(), 3u);
}

// The engine's loop is woken only by changes from other threads; one made
// from its own callbacks must still be seen before it next waits.
TEST(EventLoop, TimeoutsFireWhetherSetFromAnotherThreadOrFromACallback) {
  using namespace std::chrono;
  mdns::EventLoop loop;
  loop.start();
  struct State {
    // What the callback needs. It is a plain function pointer without captures and gets this
    // struct through its user data argument.
    const AvahiPoll* api;
    std::promise<void> twice;
    int fired = 0;
  } st{loop.api(), {}, 0};
  auto later = [](unsigned ms) {
    struct timeval tv;
    // Sets tv to the present time plus ms, with no random delay added.
    avahi_elapse_time(&tv, ms, 0);
    return tv;
  };
  auto* cb = +[](AvahiTimeout* t, void* ud) {
    auto* s = static_cast<State*>(ud);
    // The first firing sets the timer again for 20 ms later; the second fulfils the promise. A
    // timeout fires once per setting, so set_value is not called twice.
    if (++s->fired == 1) {
      // Re-armed from the loop's own thread: no wakeup, yet it fires.
      struct timeval tv;
      avahi_elapse_time(&tv, 20, 0);
      s->api->timeout_update(t, &tv);
    } else {
      s->twice.set_value();
    }
  };
  // Taken before the timer exists, so the callback cannot run ahead of it.
  auto done = st.twice.get_future();
  // Other threads must hold the loop's lock while they use its poll functions.
  loop.lock();
  // The loop waits with no timeout at all until this one.
  struct timeval tv = later(20);
  AvahiTimeout* t = st.api->timeout_new(st.api, &tv, cb, &st);
  loop.unlock();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  loop.lock();
  // Read under the lock, because the callback changes the counter on the loop's thread.
  EXPECT_EQ(st.fired, 2);
  // The timeout points at st on this stack, so it is freed before the loop stops and the test
  // returns.
  st.api->timeout_free(t);
  loop.unlock();
  loop.stop();
}
