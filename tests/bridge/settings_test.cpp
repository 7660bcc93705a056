// hm:settings against the fake transport, with a real folder on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "fake_transport.h"
#include "logging/log.h"
#include "services/services.h"

namespace hm::bridge::test {
namespace {
using namespace hm::services;
namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://localhost:41234/";

// Binary mode returns the bytes as stored. A file that cannot be opened reads as an empty string,
// just like an empty file.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own temporary folder. `start()` swaps the transport, bridge and host context
// but leaves `root` alone, so values seen after a second `start()` can only have come from disk.
struct Settings : ::testing::Test {
  fs::path root;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<Bridge> bridge;

  void SetUp() override {
    // `mkdtemp` writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hm-settings-XXXXXX";
    root = mkdtemp(tmpl);
    start();
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A fresh bridge and service, as after a restart of the app.
  void start() {
    transport = std::make_shared<FakeTransport>();
    bridge = Bridge::create(transport);
    bridge->setOrigin(kOrigin);
    auto host = std::make_shared<HostContext>();
    host->configDir = root / "config";  // made on the first change
    registerHostServices(*bridge, host);
  }
  fs::path file() const { return root / "config" / kSettingsFile; }
};

TEST_F(Settings, RoundTripAndPersistenceAcrossInstances) {
  // Nothing has created the config folder yet, and reading must still succeed with an empty
  // object.
  CallResult r = transport->call("hm:settings|get");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::object());

  // One value of each JSON kind, with non-ASCII text in the nested object. The index becomes the
  // key: `k.0` holds "dark", `k.4` holds null.
  const Json values = Json::array({"dark", 3, 2.5, true, nullptr, Json::array({1, "a"}),
                                   Json{{"nested", {{"x", "ü\u2028"}}}}});
  for (size_t i = 0; i < values.size(); ++i) {
    r = transport->call("hm:settings|set", {{"key", "k." + std::to_string(i)}, {"value", values[i]}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
  }
  // A second set of a key replaces its value.
  ASSERT_TRUE(transport->call("hm:settings|set", {{"key", "k.0"}, {"value", "light"}}).ok);
  // Whole objects are compared, so the null at `k.4` must come back as a present key, not a
  // dropped one.
  Json expected = Json::object();
  for (size_t i = 0; i < values.size(); ++i) expected["k." + std::to_string(i)] = values[i];
  expected["k.0"] = "light";
  EXPECT_EQ(transport->call("hm:settings|get").value, expected);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "config")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kSettingsFile});

  start();
  EXPECT_EQ(transport->call("hm:settings|get").value, expected);
}

TEST_F(Settings, BadKeysAndValuesAreRefusedAndChangeNothing) {
  // 64 characters is the longest key accepted; the cases below refuse 65. This set also creates
  // the file that is read next.
  ASSERT_TRUE(transport->call("hm:settings|set", {{"key", std::string(64, 'a')}, {"value", 1}}).ok);
  const std::string before = readText(file());
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {{{"key", ""}, {"value", 1}}, "invalid settings key"},
      {{{"key", std::string(65, 'a')}, {"value", 1}}, "invalid settings key"},
      {{{"key", "a/b"}, {"value", 1}}, "invalid settings key"},
      {{{"key", "../x"}, {"value", 1}}, "invalid settings key"},
      {{{"key", "a b"}, {"value", 1}}, "invalid settings key"},
      {{{"key", "k\u00e9"}, {"value", 1}}, "invalid settings key"},
      {{{"key", 5}, {"value", 1}}, "expected a string"},
      {{{"key", "k"}}, "missing field `value`"},
      {{{"key", "k"}, {"value", std::string(kMaxSettingBytes, 'x')}}, "16384"},  // quotes make it 16386
      {{{"key", "k"}, {"value", bytesToJson("raw")}}, "bytes cannot be stored"},
  };
  for (const auto& c : cases) {
    CallResult r = transport->call("hm:settings|set", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    // `error` is only a fragment to look for, so the full message may say more. `EXPECT` lets the
    // remaining cases run after a failure.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.args.dump() << ": " << r.error;
  }
  // Just at the limit is fine.
  EXPECT_TRUE(transport->call("hm:settings|set", {{"key", "k"}, {"value", std::string(kMaxSettingBytes - 2, 'x')}}).ok);
  Json now = transport->call("hm:settings|get").value;
  // The 64-character key and `k`. A refused key such as `a/b`, had it been stored, would make it
  // 3.
  EXPECT_EQ(now.size(), 2u);
  EXPECT_EQ(Json::parse(before), (Json{{std::string(64, 'a'), 1}}));
  // `k` was stored just above, so this refusal is not for want of the key.
  EXPECT_FALSE(transport->call("hm:settings|remove", {{"key", "k"}}).ok);
}

TEST_F(Settings, CorruptFileReadsAsEmptyAndIsKeptUntilTheNextChange) {
  // Truncated JSON, valid JSON that is not an object, bytes that are not UTF-8, and an empty file.
  const std::vector<std::string> corrupted{"{\"a\": 1", "[1, 2]", "\"text\"", std::string("\xff\xfe{}", 4), ""};
  for (const std::string& corrupt : corrupted) {
    fs::create_directories(file().parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // `start()`. Truncation drops the valid file left by the previous round.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << corrupt;
    start();
    CallResult r = transport->call("hm:settings|get");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json::object()) << corrupt;
    // Reading alone must not repair or replace the file.
    EXPECT_EQ(readText(file()), corrupt);
    ASSERT_TRUE(transport->call("hm:settings|set", {{"key", "a"}, {"value", 2}}).ok);
    // Nothing is salvaged from the old text: after `{"a": 1` the file holds just `a` with 2.
    EXPECT_EQ(Json::parse(readText(file())), (Json{{"a", 2}}));
  }
}

TEST_F(Settings, UnwritableFolderIsAClearErrorAndKeepsTheOldValues) {
  if (geteuid() == 0) {
    // Root writes anyway: a file where the folder should be fails for everyone.
    fs::create_directories(root);
    std::ofstream(root / "config") << "not a folder";
  } else {
    fs::create_directories(root / "config");
    // Without the write bit the folder can be listed and entered, but no file can be created in
    // it.
    fs::permissions(root / "config", fs::perms::owner_read | fs::perms::owner_exec);
  }
  CallResult r = transport->call("hm:settings|set", {{"key", "a"}, {"value", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot save the setting"), std::string::npos) << r.error;
  // The failed set must not linger in memory either: `a` is absent and the get still answers.
  EXPECT_EQ(transport->call("hm:settings|get").value, Json::object());
}

TEST(SettingsWithoutFolder, AreRefused) {
  auto transport = std::make_shared<FakeTransport>();
  auto bridge = Bridge::create(transport);
  bridge->setOrigin(kOrigin);
  // `configDir` stays unset here. Registration still goes through, and the error appears only when
  // a command is called.
  registerHostServices(*bridge, std::make_shared<HostContext>());
  CallResult r = transport->call("hm:settings|get");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("settings are not available"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace hm::bridge::test
