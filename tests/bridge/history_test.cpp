#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "fake_transport.h"
#include "services/history.h"
#include "services/services.h"

namespace hm::bridge::test {
namespace {
using namespace hm::services;
namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://localhost:41234/";

fs::path tempDir() {
  char tmpl[] = "/tmp/hm-history-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// One app's life: a bridge with the history service over the database in `dir`.
struct Instance {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<Bridge> bridge = Bridge::create(transport);
  explicit Instance(const fs::path& db) {
    bridge->setOrigin(kOrigin);
    registerHistoryService(*bridge, std::make_shared<HostContext>(), db);
  }
  CallResult call(const std::string& op, Json args = Json::object()) {
    return transport->call("hm:history|" + op, std::move(args));
  }
};

struct History : ::testing::Test {
  fs::path root = tempDir();
  fs::path db = root / "state" / kHistoryFile;
  void TearDown() override { fs::remove_all(root); }
};

Json record(const std::string& id, const std::string& job, const std::string& outcome, const std::string& reason = "") {
  return {{"record",
           {{"id", id},
            {"job", job},
            {"job_kind", "all"},
            {"seq", 1},
            {"name", "Amp 'one'; DROP TABLE updates;--"},
            {"ip", "10.0.0.5"},
            {"serial", "S1"},
            {"firmware_before", "2.0.0"},
            {"outcome", outcome},
            {"reason", reason},
            {"started", "2026-12-17T23:50:00+01:00"}}}};
}

TEST_F(History, RecordsSurviveANewInstanceAndRepeatedWritesUpdateOneRow) {
  const fs::path image = root / "DravonConnect-2.1.0.bin";
  std::ofstream(image, std::ios::binary) << "abc";
  {
    Instance app(db);
    Json first = record("u1", "job1", "in progress");
    first["record"]["imagePath"] = image.string();
    ASSERT_TRUE(app.call("record", first).ok) << app.call("record", first).error;
    // the same update written again at each change: still one row, the image kept
    Json done = record("u1", "job1", "not back", "The device has not come back since the update");
    done["record"]["cause"] = "";
    ASSERT_TRUE(app.call("record", done).ok);
    ASSERT_TRUE(app.call("record", done).ok);
    ASSERT_TRUE(app.call("record", record("u2", "job1", "refused", "bad image")).ok);
  }
  EXPECT_TRUE(fs::exists(db));
  Instance again(db);
  CallResult rows = again.call("job", {{"job", "job1"}});
  ASSERT_TRUE(rows.ok) << rows.error;
  ASSERT_EQ(rows.value.size(), 2u);
  EXPECT_EQ(rows.value[0]["id"], "u1");
  EXPECT_EQ(rows.value[0]["outcome"], "not back");
  EXPECT_EQ(rows.value[0]["reason"], "The device has not come back since the update");
  EXPECT_EQ(rows.value[0]["name"], "Amp 'one'; DROP TABLE updates;--");
  EXPECT_EQ(rows.value[0]["image"], "DravonConnect-2.1.0.bin");
  // SHA-256 of "abc"
  EXPECT_EQ(rows.value[0]["image_sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(rows.value[1]["reason"], "bad image");

  CallResult jobs = again.call("jobs");
  ASSERT_TRUE(jobs.ok);
  ASSERT_EQ(jobs.value.size(), 1u);
  EXPECT_EQ(jobs.value[0]["devices"], 2);
  EXPECT_EQ(jobs.value[0]["notBack"], 1);
  EXPECT_EQ(jobs.value[0]["failed"], 1);
  EXPECT_EQ(jobs.value[0]["verified"], 0);

  // the database is in WAL mode, so a crash keeps every committed outcome
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "wal");
  sqlite3_finalize(q);
  sqlite3_close(raw);
}

TEST_F(History, PendingJobsOrderAndClear) {
  Instance app(db);
  ASSERT_TRUE(app.call("record", record("a", "j1", "verified")).ok);
  ASSERT_TRUE(app.call("record", record("b", "j2", "in progress")).ok);
  CallResult jobs = app.call("jobs", {{"limit", 1}});
  ASSERT_TRUE(jobs.ok);
  ASSERT_EQ(jobs.value.size(), 1u);
  EXPECT_EQ(jobs.value[0]["job"], "j2");  // newest first
  CallResult pending = app.call("pending");
  ASSERT_TRUE(pending.ok);
  ASSERT_EQ(pending.value.size(), 1u);
  EXPECT_EQ(pending.value[0]["id"], "b");
  ASSERT_TRUE(app.call("clear").ok);
  EXPECT_TRUE(app.call("jobs").value.empty());
}

TEST_F(History, RefusesBadRecords) {
  Instance app(db);
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {Json::object(), "expected an object"},
      {record("", "j", "verified"), "`id`"},
      {record("x", "", "verified"), "`job`"},
      {record("x", "j", "flashed"), "unknown outcome"},
      {{{"record", {{"id", "x"}, {"job", "j"}, {"outcome", "verified"}, {"name", 5}}}}, "`name`"},
  };
  for (auto& c : cases) {
    CallResult r = app.call("record", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  EXPECT_FALSE(app.call("drop").ok);
  EXPECT_TRUE(app.call("jobs").value.empty());
}

TEST_F(History, ADamagedFileIsKeptAsideAndANewHistoryBegins) {
  fs::create_directories(db.parent_path());
  std::ofstream(db, std::ios::binary) << std::string(4096, 'x');
  Instance app(db);
  ASSERT_TRUE(app.call("record", record("a", "j1", "verified")).ok) << app.call("jobs").error;
  EXPECT_EQ(app.call("jobs").value.size(), 1u);
  fs::path aside = db;
  aside += ".broken";
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(fs::file_size(aside), 4096u);
}

TEST_F(History, RevealOpensOnlyTheFolderOfAFileThatExists) {
  EXPECT_EQ(folderUri("/tmp/a b/\xc3\xbc;x"), "file:///tmp/a%20b/%C3%BC%3Bx");
  Instance app(db);
  const fs::path saved = root / "report.csv";
  std::ofstream(saved) << "x";
  for (const std::string& path : {std::string("report.csv"), (root / "missing.csv").string(), root.string()}) {
    CallResult r = app.call("reveal", {{"path", path}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_NE(r.error.find("not a saved file"), std::string::npos) << r.error;
  }
  // a real file gets as far as the windows, which this host has none of
  CallResult r = app.call("reveal", {{"path", saved.string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("without a window"), std::string::npos) << r.error;
}

// The history's CSV as a reader that splits on any separator and keeps the quotes
// sees it: no piece starts with a formula, and the field still reads back whole.
TEST(HistoryCsv, EveryFieldIsSafeWhateverSplitsIt) {
  for (const std::string cell : {"a;=1+1", "a\t=1+1", "=cmd|' /C calc'!A0", "+1", "@SUM(A1)", "\t=1", "\r=1",
                                 "say \"hi\", then =1", "x;\"=1", ";\"\"=1", "two\nlines\n=1+1", "a;\t=1", "a,\r=1",
                                 "a,;\t\r\n\"\t-1", "\t\t@x", "plain"}) {
    const std::string field = csvField(cell);
    size_t from = 0;
    for (size_t end = 0; end != std::string::npos; from = end + 1) {
      end = field.find_first_of(",;\t\r\n", from);
      const std::string piece = field.substr(from, end == std::string::npos ? end : end - from);
      const size_t at = piece.find_first_not_of('"');
      EXPECT_TRUE(at == std::string::npos || std::string_view("=+-@").find(piece[at]) == std::string_view::npos)
          << testing::PrintToString(cell) << " -> " << testing::PrintToString(field);
    }
    std::string back = field;
    if (back.front() == '"') {
      back = back.substr(1, back.size() - 2);
      for (size_t q = back.find("\"\""); q != std::string::npos; q = back.find("\"\"", q + 1)) back.erase(q, 1);
    }
    const auto bare = [](std::string t) { std::erase(t, '\''); return t; };
    EXPECT_EQ(bare(back), bare(cell)) << testing::PrintToString(field);
  }
}

}  // namespace
}  // namespace hm::bridge::test
