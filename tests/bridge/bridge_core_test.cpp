#include <gtest/gtest.h>

#include <set>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "bridge/args.h"
#include "bridge/blocks.h"
#include "services/services.h"
#include "bridge/wire.h"
#include "core/task_pool.h"
#include "fake_transport.h"

namespace hm::bridge::test {
namespace {

constexpr const char* kOrigin = "http://localhost:41234/";

struct BridgeTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<Bridge> bridge = Bridge::create(transport);
  std::shared_ptr<services::HostContext> host = std::make_shared<services::HostContext>();
  std::vector<std::string> ownSeen;
  std::mutex ownMutex;

  void SetUp() override {
    bridge->setOrigin(kOrigin);
    services::registerHostServices(*bridge, host);
    services::registerLogPlugin(*bridge);
    // Stands in for the program's handler: knows one command with one argument.
    bridge->setOwnCommandHandler([this](const Call& c, Emitter&) {
      {
        std::lock_guard lock(ownMutex);
        ownSeen.push_back(c.command + "@" + c.windowLabel);
      }
      if (c.command == "echo") {
        Args a(c.args, c.command);
        return Answer::ok(a.string("text"));
      }
      if (c.command == "bytes") {  // echoes its bytes, and a second copy when asked
        Args a(c.args, c.command);
        std::string data = a.optBytes("data").value_or("");
        Json out{{"size", data.size()}, {"copy", nullptr}};
        if (a.boolean("twice", false)) out["copy"] = bytesToJson(data);
        out["data"] = bytesToJson(std::move(data));
        return Answer::ok(std::move(out));
      }
      if (c.command == "upload") {  // where its body's bytes live, and the argument kept for later
        auto body = Args::takeSharedBytes(c.args, "body");
        std::lock_guard lock(ownMutex);
        kept = c.args;
        return Answer::ok(Json{{"at", reinterpret_cast<uintptr_t>(body->data())}, {"size", body->size()}});
      }
      return Answer::fail("command " + c.command + " not found");
    });
  }
  Json kept;
};

TEST_F(BridgeTest, OnlyTheTopFrameOfTheOwnOriginIsAnswered) {
  struct Case {
    std::string url;
    bool topFrame;
    bool accepted;
  } cases[] = {
      {"http://localhost:41234/", true, true},
      {"http://localhost:41234/#/update", true, true},
      {"http://LOCALHOST:41234/index.html?x=1", true, true},
      {"http://localhost:41235/", true, false},   // other port
      {"http://localhost/", true, false},         // default port
      {"https://localhost:41234/", true, false},  // other scheme
      {"http://127.0.0.1:41234/", true, false},   // other host
      {"http://evil.example:41234/", true, false},
      {"http://localhost:41234@evil.example/", true, false},
      {"about:blank", true, false},
      {"", true, false},
      {"http://localhost:41234/", false, false},  // a frame inside the own page
  };
  for (const auto& c : cases) {
    auto f = transport->sendRaw("main", c.url, R"({"cmd":"echo","args":{"text":"hi"}})", c.topFrame);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.url;
    CallResult r = f.get();
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.ok, c.accepted) << c.url << " " << r.error;
    if (!c.accepted) {
      EXPECT_NE(r.error.find("`main`"), std::string::npos) << r.error;
      if (!c.url.empty()) {
        EXPECT_NE(r.error.find(c.url), std::string::npos) << r.error;
      }
    }
  }
  std::lock_guard lock(ownMutex);
  EXPECT_EQ(ownSeen.size(), 3u) << "refused calls never reach a handler";
}

TEST_F(BridgeTest, ArgumentErrorsNameTheArgumentAndCommand) {
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"plugin:log|log", {{"message", "m"}}, "invalid args `level` for command `log`: missing field `level`"},
      {"plugin:log|log", {{"level", 0}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid value: 0, expected one of: 1, 2, 3, 4, 5"},
      {"plugin:log|log", {{"level", 6}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid value: 6, expected one of: 1, 2, 3, 4, 5"},
      {"plugin:log|log", {{"level", "3"}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid type: string \"3\", expected an integer"},
      {"plugin:log|log", {{"level", 3}}, "invalid args `message` for command `log`: missing field `message`"},
      {"plugin:log|log", {{"level", 3}, {"message", "m"}, {"line", -1}},
       "invalid args `line` for command `log`: invalid value: integer `-1`, expected u32"},
      {"plugin:log|nope", Json::object(), "command nope not found"},
      {"plugin:nope|x", Json::object(), "plugin nope not found"},
      {"echo", Json::object(), "invalid args `text` for command `echo`: missing field `text`"},
      {"echo", {{"text", 5}}, "invalid args `text` for command `echo`: invalid type: integer `5`, expected a string"},
      // built-in services answer the decoder's reason alone
      {"hm:path|join", Json::object(), "missing field `paths`"},
      {"hm:fs|read_file", {{"path", true}}, "invalid type: boolean `true`, expected a string"},
      {"mdns_browse ", Json::object(), "command mdns_browse  not found"},
      {"hm:clipboard|read", Json::object(), "the clipboard service is not enabled"},
      {"hm:fs|remove", Json::object(), "the fs service's operation remove is not enabled"},
  };
  for (const auto& c : cases) {
    CallResult r = transport->call(c.cmd, c.args);
    ASSERT_TRUE(r.answered) << c.cmd;
    EXPECT_FALSE(r.ok) << c.cmd;
    EXPECT_EQ(r.error, c.error) << c.cmd;
  }
  std::lock_guard lock(ownMutex);
  EXPECT_NE(std::find(ownSeen.begin(), ownSeen.end(), "mdns_browse @main"), ownSeen.end())
      << "the own command name reaches the handler untrimmed, with the calling window";
}

TEST_F(BridgeTest, MalformedMessagesAreRefusedNotFatal) {
  const std::string bad[] = {
      "not json", "{\"cmd\":", "[]", "{\"args\":{}}", "{\"cmd\":5}", "{\"cmd\":\"echo\",\"args\":[1]}",
      std::string("{\"cmd\":\"echo\",\"args\":{\"text\":\"\xff\xfe\"}}"), std::string(1 << 20, '{'),
  };
  for (const auto& m : bad) {
    auto f = transport->sendRaw("main", kOrigin, m);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    CallResult r = f.get();
    EXPECT_TRUE(r.answered && !r.ok) << m.substr(0, 40);
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_TRUE(transport->call("echo", {{"text", "still here"}}).ok);
}

TEST_F(BridgeTest, EventNamesAndLabelsAreValidated) {
  EXPECT_EQ(transport->call("hm:event|listen", {{"event", "a b"}}).error, kBadEventName);
  EXPECT_EQ(transport->call("hm:event|listen", {{"event", ""}}).error, kBadEventName);
  EXPECT_EQ(transport->call("hm:event|listen", {{"event", "x"}, {"windowLabel", "ma in"}}).error, kBadWindowLabel);
  EXPECT_EQ(transport->call("hm:event|emit", {{"event", "é"}}).error, kBadEventName);
  EXPECT_EQ(transport->call("hm:event|unlisten", {{"event", "x!"}, {"eventId", 1}}).error, kBadEventName);
  CallResult ok = transport->call("hm:event|listen", {{"event", "log://log"}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value.is_number_unsigned());
  EXPECT_TRUE(transport->call("hm:event|listen", {{"event", "MDNS_SCAN_ADD"}, {"windowLabel", "main"}}).ok);
  EXPECT_TRUE(transport->call("hm:event|listen", {{"event", "a-b/c:d_9"}, {"windowLabel", "x-1/2:3_"}}).ok);
}

TEST_F(BridgeTest, EmissionFromAWindowReachesAllWindowAndSameLabelSubscribersOnly) {
  transport->labels = {"main", "second", "third", "fourth"};
  // main: for all windows; second: for main's label; third: for another label; fourth: nothing
  ASSERT_TRUE(transport->call("hm:event|listen", {{"event", "E"}}, "main").ok);
  ASSERT_TRUE(transport->call("hm:event|listen", {{"event", "E"}, {"windowLabel", "main"}}, "second").ok);
  ASSERT_TRUE(transport->call("hm:event|listen", {{"event", "E"}, {"windowLabel", "second"}}, "third").ok);
  ASSERT_TRUE(transport->call("hm:event|listen", {{"event", "OTHER"}}, "fourth").ok);

  bridge->emitFrom("main", "E", Json{{"n", 1}});
  ASSERT_EQ(transport->delivered("main").size(), 1u);
  ASSERT_EQ(transport->delivered("second").size(), 1u);
  EXPECT_TRUE(transport->delivered("third").empty());
  EXPECT_TRUE(transport->delivered("fourth").empty());
  EXPECT_EQ(transport->delivered("main")[0], (Json{{"event", "E"}, {"windowLabel", "main"}, {"payload", {{"n", 1}}}}));

  transport->clear();
  bridge->emitAll("log://log", Json{{"message", "m"}, {"level", 3}});
  for (const auto& w : transport->labels) {
    ASSERT_EQ(transport->delivered(w).size(), 1u) << w;
    EXPECT_TRUE(transport->delivered(w)[0]["windowLabel"].is_null());
  }

  // A page that navigated away loses its subscriptions.
  transport->clear();
  transport->navigated("second");
  bridge->emitFrom("main", "E", 1);
  EXPECT_EQ(transport->delivered("main").size(), 1u);
  EXPECT_TRUE(transport->delivered("second").empty());

  // Unsubscribing the only subscription stops delivery.
  transport->clear();
  CallResult id = transport->call("hm:event|listen", {{"event", "F"}}, "main");
  bridge->emitFrom("main", "F", 1);
  ASSERT_TRUE(transport->call("hm:event|unlisten", {{"event", "F"}, {"eventId", id.value}}, "main").ok);
  bridge->emitFrom("main", "F", 2);
  EXPECT_EQ(transport->delivered("main").size(), 1u);
}

TEST_F(BridgeTest, PageEmitReachesNativeListenersAndWindows) {
  Json seen;
  bridge->listenNative("PING", [&](const Json& p) { seen = p; });
  ASSERT_TRUE(transport->call("hm:event|listen", {{"event", "PING"}}).ok);
  ASSERT_TRUE(transport->call("hm:event|emit", {{"event", "PING"}, {"payload", {1, 2}}}).ok);
  EXPECT_EQ(seen, Json({1, 2}));
  ASSERT_EQ(transport->delivered("main").size(), 1u);
}

TEST_F(BridgeTest, ALongCallDoesNotHoldUpOthers) {
  std::latch release(1);
  std::atomic<int> running{0};
  bridge->setOwnCommandHandler([&](const Call& c, Emitter& e) {
    if (c.command == "block") {
      ++running;
      release.wait();
      return Answer::ok("released");
    }
    e.emitAll("TICK", c.args);
    return Answer::ok(c.args);
  });
  auto blocked = transport->send("block", Json::object());
  std::vector<std::future<CallResult>> fast;
  for (int i = 0; i < 50; ++i) fast.push_back(transport->send("fast", {{"i", i}}));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(fast[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
    CallResult r = fast[i].get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value["i"], i);
  }
  EXPECT_TRUE(transport->waitDelivered("main", 50));
  // Log forwarding runs on the same pool and still gets through.
  std::promise<void> logged;
  spawn([&] { logged.set_value(); });
  EXPECT_EQ(logged.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.count_down();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(blocked.get().value, "released");
}

TEST_F(BridgeTest, OperationsDeclaredWaitingGetThreadsOfTheirOwnWhateverTheFieldOrder) {
  // More waiting calls than the pool has workers: had they taken workers, the
  // short call would queue behind them.
  std::latch release(1);
  std::atomic<int> waiting{0};
  bridge->registerService(
      "probe",
      [&](const std::string& op, const Call&, Bridge&) {
        if (op == "wait") {
          ++waiting;
          release.wait();
        }
        return Answer::ok(op);
      },
      {"wait"});
  const int held = 80;
  std::vector<std::future<CallResult>> blocked;
  for (int i = 0; i < held; ++i)
    blocked.push_back(transport->sendRaw("main", kOrigin, R"({"args":{},"cmd":"hm:probe|wait"})"));
  auto quick = transport->sendRaw("main", kOrigin, R"({"args":{"x":1},"cmd":"hm:probe|quick"})");
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(quick.get().value, "quick");
  for (int i = 0; i < 200 && waiting < held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waiting.load(), held);
  release.count_down();
  for (auto& f : blocked) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get().value, "wait");
  }
}

TEST_F(BridgeTest, ANoneAnswerLeavesTheCallPending) {
  bridge->setOwnCommandHandler([](const Call&, Emitter&) { return Answer::none(); });
  CallResult r = transport->call("mdns_browse");
  EXPECT_FALSE(r.answered);
}

TEST_F(BridgeTest, BytesTravelAsBase64AndAsArrays) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  Json enc = bytesToJson(all);
  std::string reason;
  EXPECT_EQ(bytesFromJson(enc, &reason), all);
  EXPECT_EQ(bytesFromJson(Json{0, 255, 65}, &reason), std::string("\0\xff" "A", 3));
  EXPECT_FALSE(bytesFromJson(Json{256}, &reason));
  EXPECT_FALSE(bytesFromJson(Json{{"$b64", "YWJj"}}, &reason)) << "an object is data, never bytes";
  EXPECT_FALSE(bytesFromJson(Json{{"$raw", "abc"}}, &reason));
  for (size_t n = 0; n < 5; ++n) EXPECT_EQ(bytesFromJson(bytesToJson(all.substr(7, n)), &reason), all.substr(7, n));
}

TEST(BridgeWire, ByteBlocksTravelOutsideTheJson) {
  const std::string a(100000, 'a'), b("\0\xff", 2);
  Json v{{"x", bytesToJson(a)}, {"list", {1, bytesToJson(b)}}, {"s", "line\nfeed"}};
  const std::string text = toWireText(v);
  const size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_LT(nl, 200u) << "the JSON part stays small";
  EXPECT_EQ(Json::parse(text.substr(0, nl))["x"], (Json{{"$bytes", 0}}));
  const Json back = parseWireText(text);
  std::string reason;
  EXPECT_EQ(bytesFromJson(back["x"], &reason), a);
  EXPECT_EQ(bytesFromJson(back["list"][1], &reason), b);
  EXPECT_EQ(back["list"][0], 1);
  EXPECT_EQ(back["s"], "line\nfeed");
  EXPECT_EQ(parseWireText(R"({"a":1})"), (Json{{"a", 1}}));
  for (const char* bad : {"{\"a\":{\"$bytes\":1}}\nQUJD", "{\"a\":{\"$bytes\":-1}}\nQUJD", "{\"a\":{\"$bytes\":\"0\"}}\nQUJD",
                          "{\"a\":{\"$bytes\":0}}", "\nQUJD", "nonsense\nQUJD",
                          "{\"n\":-1.5e+3001}",
                          "{\"a\":{\"$bytes\":0}}\nab!=", "{\"$b64\":\"YQ==\"}", "{\"a\":{\"$bytes\":0,\"b\":1}}\nQUJD",
                          "{\"a\":{\"$bytes\":0}}\n@0123456789abcdef0123456789abcdef"})  // no channel for parked blocks
    EXPECT_THROW(parseWireText(bad), CallError) << bad;
}

TEST(BridgeWire, BigBlocksAreParkedAndTakenBack) {
  const std::string big(kBlockInlineMax + 1, 'x'), small(kBlockInlineMax, 'y');
  std::map<std::string, std::string> parked;
  Json v{{"big", bytesToJson(big)}, {"small", bytesToJson(small)}};
  const std::string text = toWireText(std::move(v), [&](std::string& bytes) -> std::optional<std::string> {
    const std::string token = "t" + std::to_string(parked.size());
    parked[token] = std::move(bytes);
    return token;
  });
  ASSERT_EQ(parked.size(), 1u) << "only blocks above the inline limit are parked";
  EXPECT_LT(text.find("\n@t0"), text.size());
  int takes = 0;
  const Json back = parseWireText(text, [&](const std::string& token) {
    ++takes;
    auto it = parked.find(token);
    if (it == parked.end()) throw CallError("gone");
    auto out = std::make_shared<const std::string>(std::move(it->second));
    parked.erase(it);
    return out;
  });
  std::string reason;
  EXPECT_EQ(takes, 1);
  EXPECT_EQ(bytesFromJson(back["big"], &reason), big);
  EXPECT_EQ(bytesFromJson(back["small"], &reason), small);
  // A parked block may be referenced once only.
  EXPECT_THROW(parseWireText("[{\"$bytes\":0},{\"$bytes\":0}]\n@t9", [](const std::string&) { return std::make_shared<const std::string>("z"); }),
               CallError);
}

TEST_F(BridgeTest, ACallReadsItsParkedBlockInPlaceOnce) {
  transport->outOfBand = true;
  std::string once(100000, 'o');
  const uintptr_t at = uintptr_t(once.data());
  auto token = bridge->blocks().park("main", BlockStore::Way::ToHost, once);
  ASSERT_TRUE(token);
  const std::string call = R"({"cmd":"upload","args":{"body":{"$bytes":0}}})";
  CallResult r = transport->sendRaw("main", kOrigin, call + "\n@" + *token).get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["size"], 100000u);
  EXPECT_EQ(r.value["at"].get<uint64_t>(), at) << "the parked bytes themselves, not a copy";
  // A reference kept past its call reads as gone, never as other bytes.
  std::string reason;
  EXPECT_FALSE(bytesFromJson(kept["body"], &reason));
  EXPECT_EQ(reason, kBytesGone);
  EXPECT_THROW(Args::takeSharedBytes(kept, "body"), CallError);
  EXPECT_EQ(bridge->blocks().heldBytes(), 0u);
  CallResult again = transport->sendRaw("main", kOrigin, call + "\n@" + *token).get();
  EXPECT_FALSE(again.ok) << "a block is taken once";
}

TEST(BridgeArgs, TakeBytesEmptiesTheHostFormAndDecodesArrays) {
  const std::string big(1 << 20, 'x');
  Json args{{"body", bytesToJson(big)}, {"b64", {{"$b64", "eHl6"}}}, {"list", {120, 121}}};
  auto body = Args::takeBytes(args, "body");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, big);
  EXPECT_TRUE(args["body"].get_binary().empty()) << "the call keeps no second copy";
  EXPECT_THROW(Args::takeBytes(args, "b64"), CallError) << "an object is data, never bytes";
  EXPECT_EQ(Args::takeBytes(args, "list"), "xy");
  EXPECT_EQ(Args::takeBytes(args, "absent"), std::nullopt);
  Json bad{{"body", "text"}};
  EXPECT_THROW(Args::takeBytes(bad, "body"), CallError);
}

// Every spelling of a byte marker, as a key and as a value, where devices put
// them: TXT properties, header names and values. Through the host's writer and
// reader they stay the data they were, next to real bytes.
TEST(BridgeWire, MarkerSpellingsInDataStayData) {
  const std::vector<std::string> markers = {"$bytes", "$b64", "$raw", "$$bytes", "$$$b64", "$", "$$", "$0", "__proto__",
                                            "bytes", "$bytes "};
  for (const auto& m : markers) {
    const Json data{{"properties", {{m, "hello!"}}},
                    {"headers", {{m, "0"}}},
                    {"rawHeaders", {{m, {m}}}},
                    {"asValue", {{"k", m}}},
                    {"number", {{m, 0}}},
                    {"nested", {{m, {{m, {{"$bytes", 0}}}}}}},
                    {"image", bytesToJson("\x01\x02")}};
    const std::string text = toWireText(data);
    const Json back = parseWireText(text);
    std::string reason;
    EXPECT_EQ(bytesFromJson(back["image"], &reason), "\x01\x02") << m;
    Json want = data;
    want["image"] = back["image"];
    EXPECT_EQ(back, want) << m << " -> " << text;
    const Json onWire = Json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(onWire["image"], (Json{{"$bytes", 0}})) << m;
    EXPECT_EQ(onWire["properties"].begin().key(), m[0] == '$' ? "$" + m : m);
  }
  // What a page sends is read the same way: an escaped key is data, a bare "$" key is refused.
  EXPECT_EQ(parseWireText(R"({"args":{"$$b64":"hello!","$$raw":{"$$bytes":1}}})"),
            (Json{{"args", {{"$b64", "hello!"}, {"$raw", {{"$bytes", 1}}}}}}));
  EXPECT_THROW(parseWireText(R"({"args":{"$raw":"x"}})"), CallError);
}

TEST_F(BridgeTest, BigBytesTravelBesideTheMessageBothWays) {
  transport->outOfBand = true;
  std::string image(300000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char((i * 7919) & 0xff);

  // The page parks what it sends; the reply refers to a block the host parked,
  // which the page fetches once.
  std::string copy = image;
  auto token = bridge->blocks().park("main", BlockStore::Way::ToHost, copy);
  ASSERT_TRUE(token);
  const std::string call = R"({"cmd":"bytes","args":{"data":{"$bytes":0}}})";
  CallResult r = transport->sendRaw("main", kOrigin, call + "\n@" + *token).get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["size"], image.size());
  std::string reason;
  EXPECT_EQ(bytesFromJson(r.value["data"], &reason), image);
  EXPECT_LT(r.text.size(), 200u) << "no Base64 in the reply: " << r.text.substr(0, 100);
  EXPECT_EQ(bridge->blocks().heldBytes(), 0u) << "both blocks were taken";

  // Used, unknown, or parked by another window's page: refused, and the other
  // window's block stays where it was.
  for (const std::string& t : {*token, std::string("0123456789abcdef0123456789abcdef")}) {
    r = transport->sendRaw("main", kOrigin, call + "\n@" + t).get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::string("cannot read the bytes this call sent: ") + kUnknownBlock);
  }
  copy = image;
  token = bridge->blocks().park("second", BlockStore::Way::ToHost, copy);
  r = transport->sendRaw("main", kOrigin, call + "\n@" + *token).get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(bridge->blocks().heldBytes(), image.size());

  // Without the channel, the same bytes go inline (Base64), both copies.
  transport->outOfBand = false;
  r = transport->call("bytes", {{"data", bytesToJson(image)}, {"twice", true}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(bytesFromJson(r.value["copy"], &reason), image);
  EXPECT_GT(r.text.size(), image.size() * 2);
}

// A folder of its own under the system's temporary one, removed at the end.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char tmpl[] = "/tmp/hm-bridge-core-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
    return (path / name).string();
  }
};

TEST_F(BridgeTest, ABigFileReadGoesToThePageThroughAPipe) {
  TempFolder dir;
  std::string image(kBlockInlineMax + 4096, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char((i * 31) & 0xff);
  const std::string big = dir.write("big.bin", image), small = dir.write("small.bin", "tiny");
  transport->outOfBand = true;
  CallResult r = transport->call("hm:fs|read_file", {{"path", big}});
  ASSERT_TRUE(r.ok) << r.error;
  std::string reason;
  EXPECT_EQ(bytesFromJson(r.value, &reason), image);
  EXPECT_EQ(transport->filesRead.load(), 1) << "the page read the file itself: " << r.text.substr(0, 80);
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')), R"({"ok":true,"value":{"$bytes":0}})");
  EXPECT_TRUE(transport->filePiped) << "the page never holds a descriptor of the file";
  EXPECT_EQ(bridge->blocks().heldBytes(), 0u) << "no bytes held by the host";
  // Small files, and every file without the channel, go inside the reply.
  r = transport->call("hm:fs|read_file", {{"path", small}});
  EXPECT_EQ(bytesFromJson(r.value, &reason), "tiny");
  transport->outOfBand = false;
  r = transport->call("hm:fs|read_file", {{"path", big}});
  EXPECT_EQ(bytesFromJson(r.value, &reason), image);
  EXPECT_EQ(transport->filesRead.load(), 1);
  EXPECT_EQ(transport->call("hm:fs|size", {{"path", big}}).value, image.size());
}

// The feed a page reads a file through: whole, cut short by the file, and
// ended by a reader that left or stopped reading, so no feeder is left behind.
TEST(BridgeBlocks, APipeFeedEndsWithTheFileOrItsReader) {
  TempFolder dir;
  std::string image(size_t(4) << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char((i * 131) >> 3);
  const std::string path = dir.write("image.bin", image);
  auto open = [&](size_t size) { return std::make_shared<FileBlock>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), size); };
  auto drain = [](int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fd);
    return got;
  };
  auto released = [](const std::weak_ptr<FileBlock>& w) {
    for (int i = 0; i < 500 && !w.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return w.expired();
  };
  EXPECT_EQ(drain(pipeFrom(open(image.size()))), image);
  EXPECT_EQ(drain(pipeFrom(open(image.size() + 100))), image) << "a file shorter than said ends the pipe early";
  auto file = open(image.size());
  std::weak_ptr<FileBlock> watch = file;
  close(pipeFrom(std::move(file)));
  EXPECT_TRUE(released(watch)) << "a reader that closed its end ends the feed";
  file = open(image.size());
  watch = file;
  const int stalled = pipeFrom(std::move(file), std::chrono::milliseconds(50));
  EXPECT_TRUE(released(watch)) << "a reader that takes nothing ends the feed";
  const std::string part = drain(stalled);
  EXPECT_LT(part.size(), image.size());
  EXPECT_EQ(part, image.substr(0, part.size()));
}

// The page's file of sent blocks is mapped only where the page can no longer
// cut it short under the host, which would kill the host with SIGBUS: a memfd
// of ordinary shared memory, sealed against shrinking, long enough for the
// block. The file is reused: the view shows what its sender wrote last, also
// through a new descriptor, and a longer block is mapped anew.
TEST(BridgeBlocks, ASentFileIsMappedOnlyWhenItCannotShrink) {
  auto memfd = [](const std::string& bytes, int seals, unsigned flags = 0) {
    const int fd = memfd_create("hm-test", MFD_CLOEXEC | MFD_ALLOW_SEALING | flags);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    if (seals) {
      EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
  };
  const std::string a(size_t(1) << 20, 'a');
  TempFolder dir;
  const int onDisk = ::open(dir.write("block.bin", a).c_str(), O_RDONLY | O_CLOEXEC);
  const int unsealed = memfd(a, 0);
  const int sealed = memfd(a, F_SEAL_SHRINK);
  SentFileView view;
  EXPECT_EQ(view.view(unsealed, a.size()), nullptr) << "its sender may still shrink it";
  EXPECT_EQ(view.view(onDisk, a.size()), nullptr) << "a file on disk takes no seals";
  EXPECT_EQ(view.view(sealed, a.size() + 1), nullptr) << "shorter than the block";
  const int huge = memfd_create("hm-test", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB);
  if (huge >= 0) {  // a kernel without hugetlbfs has none to refuse
    EXPECT_EQ(ftruncate(huge, off_t(2) << 20), 0);
    EXPECT_EQ(fcntl(huge, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    EXPECT_EQ(view.view(huge, size_t(2) << 20), nullptr) << "hugetlbfs: its holes fault too";
    close(huge);
  }

  const char* p = view.view(sealed, a.size());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, a.size()), a);
  const std::string b(a.size(), 'b');
  ASSERT_EQ(pwrite(sealed, b.data(), b.size(), 0), ssize_t(b.size()));
  const int again = dup(sealed);
  p = view.view(again, b.size());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, b.size()), b) << "the next block in the same file";
  const std::string c(size_t(3) << 20, 'c');
  ASSERT_EQ(pwrite(sealed, c.data(), c.size(), 0), ssize_t(c.size()));  // growing is allowed
  p = view.view(sealed, c.size());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, c.size()), c) << "a longer block";
  for (int fd : {onDisk, unsealed, sealed, again}) close(fd);
}

TEST(BridgeBlocks, AParkedFileIsForOneWindowOnceAndCapped) {
  auto now = BlockStore::Clock::now();
  BlockStore store(BlockLimits{1000, std::chrono::milliseconds(60'000), 2}, [&] { return now; });
  auto open = [] { return std::make_shared<FileBlock>(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0); };
  auto a = open();
  std::weak_ptr<FileBlock> watch = a;
  auto t = store.parkFile("main", std::move(a));
  ASSERT_TRUE(t);
  EXPECT_FALSE(store.takeFile("other", *t)) << "bound to its window";
  EXPECT_FALSE(store.take("main", BlockStore::Way::ToPage, *t)) << "a file is no bytes block";
  EXPECT_TRUE(store.takeFile("main", *t));
  EXPECT_TRUE(watch.expired()) << "closed once taken and used";
  EXPECT_FALSE(store.takeFile("main", *t)) << "once";
  ASSERT_TRUE(store.parkFile("main", open()));
  ASSERT_TRUE(store.parkFile("main", open()));
  EXPECT_FALSE(store.parkFile("main", open())) << "open files are capped";
  store.dropWindow("main");
  EXPECT_TRUE(store.parkFile("main", open())) << "a window's files go with its page";
  now += std::chrono::milliseconds(60'001);
  EXPECT_TRUE(store.parkFile("main", open()));
  EXPECT_TRUE(store.parkFile("main", open())) << "expired files are closed";
}

TEST_F(BridgeTest, AnUploadBodyNamedByPathIsCheckedAndReadOnceForAllInFlight) {
  TempFolder dir;
  const std::string image = dir.write("image.bin", std::string(200000, 'f'));
  auto first = services::sharedFileBytes(*host, image);
  auto second = services::sharedFileBytes(*host, image);
  EXPECT_EQ(first.get(), second.get()) << "one read shared by every upload in flight";
  EXPECT_EQ(*first, std::string(200000, 'f'));
  first.reset();
  second.reset();
  dir.write("image.bin", std::string(100, 'g'));  // changed on disk: read again
  auto third = services::sharedFileBytes(*host, image);
  EXPECT_EQ(*third, std::string(100, 'g'));
  // The same refusals as reading the file.
  const std::string hidden = dir.write(".hidden.bin", "x");
  std::filesystem::create_directory(dir.path / "sub");
  const struct {
    std::string path, error;
  } refused[] = {
      {hidden, "path not allowed on the configured scope: " + hidden},
      {(dir.path / "sub/../image.bin").string(), services::kDotDotRefusal},
      {(dir.path / "sub").string(), "path: " + (dir.path / "sub").string() + ": Is a directory"},
      {(dir.path / "missing").string(), "path: " + (dir.path / "missing").string() + ": No such file or directory"},
  };
  const uint32_t client = transport->call("hm:http|create_client").value.get<uint32_t>();
  for (const auto& c : refused) {
    CallResult r = transport->call(
        "hm:http|request", {{"clientId", client}, {"method", "POST"}, {"url", "http://127.0.0.1:9/"}, {"bodyFile", c.path}});
    EXPECT_EQ(r.error, c.error);
  }
  CallResult both = transport->call("hm:http|request", {{"clientId", client},
                                                        {"method", "POST"},
                                                        {"url", "http://127.0.0.1:9/"},
                                                        {"body", Json::array({1, 2})},
                                                        {"bodyFile", image}});
  EXPECT_EQ(both.error, "invalid args: give either body or bodyFile, not both");
}

}  // namespace
}  // namespace hm::bridge::test
