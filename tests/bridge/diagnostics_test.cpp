#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/app_config.h"
#include "fake_transport.h"
#include "services/history.h"
#include "services/services.h"

namespace hm::bridge::test {
namespace {
using namespace hm::services;
namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://localhost:41234/";

struct SaveDialog : Windows {
  std::optional<std::string> saveAnswer;
  std::vector<std::string> suggested;
  std::string openExternal(const std::string&) override { return "no browser"; }
  std::optional<std::string> askSavePath(const std::string& name) override {
    suggested.push_back(name);
    return saveAnswer;
  }
  bool setSize(const std::string&, double, double) override { return false; }
  bool setMinSize(const std::string&, double, double) override { return false; }
  bool showDeviceView(const std::string&, const DevicePlace&) override { return false; }
  bool hideDeviceView(const std::string&) override { return false; }
  bool focusDeviceView(const std::string&, bool) override { return false; }
};

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every regular file of a .tar.gz by its path, read back with libarchive.
std::map<std::string, std::string> readTarGz(const fs::path& file) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 65536), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string bytes(size_t(archive_entry_size(e)), '\0');
    if (!bytes.empty()) {
      EXPECT_EQ(archive_read_data(a, bytes.data(), bytes.size()), la_ssize_t(bytes.size()));
    }
    out[archive_entry_pathname(e)] = bytes;
  }
  archive_read_free(a);
  return out;
}

struct Diagnostics : ::testing::Test {
  fs::path root = [] {
    char tmpl[] = "/tmp/hm-diagnostics-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  fs::path logDir = root / "state";
  fs::path saved = root / "out" / "support.tar.gz";
  SaveDialog dialog;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<Bridge> bridge = Bridge::create(transport);

  void SetUp() override {
    fs::create_directories(saved.parent_path());
    bridge->setOrigin(kOrigin);
    auto host = std::make_shared<HostContext>();
    host->windows = &dialog;
    registerHistoryService(*bridge, host, logDir / kHistoryFile);
    registerDiagnosticsService(*bridge, host, logDir);
  }
  void TearDown() override { fs::remove_all(root); }

  // The archive's files by their name below its one top folder.
  std::map<std::string, std::string> save(const Json& devices) {
    dialog.saveAnswer = saved.string();
    CallResult r = transport->call("hm:diagnostics|save", {{"devices", devices}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, saved.string());
    std::map<std::string, std::string> files;
    for (auto& [name, bytes] : readTarGz(saved)) {
      const auto slash = name.find('/');
      EXPECT_EQ(name.substr(0, slash) + ".tar.gz", dialog.suggested.back());
      files[name.substr(slash + 1)] = bytes;
    }
    return files;
  }
};

TEST_F(Diagnostics, ArchiveHoldsLogHistoryVersionDevicesAndInterfaces) {
  writeFile(logDir / "Heliomark Control Center.log", "[2026-12-18][00:00:01][app][INFO] started\n");
  // A link planted in the log folder carries nothing of its target along.
  writeFile(root / "elsewhere" / "private.txt", "not for support");
  fs::create_symlink(root / "elsewhere" / "private.txt", logDir / "planted.log");

  // Before any update: the history's columns alone.
  auto files = save(Json::array());
  ASSERT_TRUE(files.count("update-history.csv"));
  EXPECT_EQ(files["update-history.csv"].find("id,seq,job,job_kind,name,"), 0u);
  EXPECT_EQ(std::count(files["update-history.csv"].begin(), files["update-history.csv"].end(), '\n'), 1);

  Json rec = {{"id", "u1"},       {"job", "job1"},       {"job_kind", "one"},      {"name", "=HYPERLINK(\"x\"), Stage"},
              {"ip", "10.0.0.5"}, {"serial", "S1"},      {"outcome", "verified"},  {"started", "2026-12-18T00:00:02Z"}};
  ASSERT_TRUE(transport->call("hm:history|record", {{"record", rec}}).ok);
  const Json devices = Json::parse(R"([{"name": "Stage Left", "host": "amp-12.local.", "addresses": ["10.0.0.5", "fe80::1"],
      "properties": {"serial": "S1", "model": "Heliomark Connect X", "firmware_version": "2.0.0"}}])");
  files = save(devices);

  EXPECT_EQ(files["logs/Heliomark Control Center.log"], "[2026-12-18][00:00:01][app][INFO] started\n");
  EXPECT_FALSE(files.count("logs/planted.log"));
  for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find("not for support"), std::string::npos) << name;
  EXPECT_NE(files["errors.txt"].find("planted.log"), std::string::npos);

  const std::string& csv = files["update-history.csv"];
  EXPECT_NE(csv.find("\r\nu1,0,job1,one,\"'=HYPERLINK(\"\"x\"\"), Stage\",10.0.0.5,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",verified,"), std::string::npos);

  const Json app = Json::parse(files["app.json"]);
  EXPECT_EQ(app["name"], appConfig().product.name);
  EXPECT_EQ(app["version"], appConfig().product.version);
  EXPECT_EQ(app["build"], "b8081084390");

  EXPECT_EQ(Json::parse(files["devices.json"]), devices);

  const Json interfaces = Json::parse(files["interfaces.json"]);
  bool loopback = false;
  for (const auto& i : interfaces) {
    EXPECT_TRUE(i["up"].is_boolean() && i["multicast"].is_boolean() && i["used"].is_boolean()) << i.dump();
    for (const auto& a : i["addresses"])
      loopback = loopback || (i["loopback"] == true && a["address"] == "127.0.0.1" && a["prefix"] == 8);
    // discovery uses the loopback and no interface that is down
    if (i["loopback"] == true && i["running"] == true) {
      EXPECT_EQ(i["used"], true) << i.dump();
    }
    if (i["up"] == false) {
      EXPECT_EQ(i["used"], false) << i.dump();
    }
  }
  EXPECT_TRUE(loopback) << interfaces.dump();
  // Only the archive is left in its folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(saved.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Diagnostics, CancelledOrMalformedWritesNothing) {
  dialog.saveAnswer = std::nullopt;
  CallResult r = transport->call("hm:diagnostics|save", {{"devices", Json::array()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(fs::exists(saved));

  dialog.saveAnswer = saved.string();
  EXPECT_EQ(transport->call("hm:diagnostics|save", Json::object()).error, "missing field `devices`");
  EXPECT_EQ(transport->call("hm:diagnostics|save", {{"devices", "all"}}).error,
            "invalid type: string \"all\", expected a sequence");
  EXPECT_NE(transport->call("hm:diagnostics|read", {}).error.find("not enabled"), std::string::npos);
  EXPECT_EQ(dialog.suggested.size(), 1u);  // asked only for the valid call
  EXPECT_FALSE(fs::exists(saved));

  // A folder the archive cannot be written into: a clear error, nothing left behind.
  dialog.saveAnswer = (root / "missing" / "x.tar.gz").string();
  r = transport->call("hm:diagnostics|save", {{"devices", Json::array()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("cannot save the diagnostics: path: "), 0u) << r.error;
}

}  // namespace
}  // namespace hm::bridge::test
