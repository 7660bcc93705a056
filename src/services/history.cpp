/*
 * Keeps one row per update in an SQLite table and answers requests to record, list, group and
 * clear them. A request enters historyService, which checks its arguments on the caller's thread
 * and hands the SQL as a job to HistoryDb; that object's thread opens the database when the first
 * job needs it and runs the jobs in order. Image digests are worked out before the job is queued,
 * so hashing a large file does not hold up the database. The CSV export bypasses the queue and
 * reads the same file over its own read-only connection.
 */
#include "services/history.h"

#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/args.h"
#include "core/text.h"
#include "logging/log.h"
#include "services/services.h"

namespace hm::services {
using namespace hm::bridge;
namespace fs = std::filesystem;

namespace {

// The text columns a record carries, in the table's order; `id` is the key.
constexpr const char* kTextColumns[] = {
    "job",    "job_kind", "name",    "ip",     "host",     "model",  "serial", "firmware_before",
    "firmware_after", "version", "image", "image_sha256", "outcome", "reason", "cause",   "note",
    "started", "uploaded", "finished",
};
// The jobs and pending queries spell these words out again in their SQL, so a new or renamed
// outcome has to be changed there too or its rows fall out of the counts.
constexpr const char* kOutcomes[] = {"in progress", "verified", "still old version", "refused",
                                     "failed",      "cancelled", "not back"};
// A device's answer is outside input: kept, but not without bound.
constexpr size_t kMaxText = 16 * 1024;

std::string sqliteError(sqlite3* db, const std::string& what) {
  return "history: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// One prepared statement, finalised when it leaves scope. It must end before its connection is
// closed, because sqlite3_close refuses while statements are outstanding.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw CallError(sqliteError(db, "prepare"));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Parameters count from 1, while the column reads below count from 0. SQLITE_TRANSIENT makes
  // SQLite take its own copy, so the string need not outlive the call.
  void bind(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // True while a row is ready to read, false once the statement has finished. An insert or delete
  // does its whole work in a single step.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw CallError(sqliteError(db_, "step"));
  }
  std::string text(int i) {
    // The text is fetched before its length, since the fetch may convert the value and so change
    // the byte count. Taking the length from SQLite keeps embedded zero bytes, and an SQL NULL
    // reads as empty.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, size_t(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  int64_t integer(int i) { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The database and the one thread that touches it; callers wait for their turn.
class HistoryDb {
 public:
  explicit HistoryDb(fs::path path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~HistoryDb() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Closed only after the join, when no job can still be using the connection.
    if (db_) sqlite3_close(db_);
  }

  // Queues the job and blocks until it has run, which is why callers may capture their locals by
  // reference. An exception from opening or from the job travels through the future and is thrown
  // again here. A job must not use call itself: it would wait for the very thread it runs on.
  Json call(std::function<Json(sqlite3*)> job) {
    // Held by a shared pointer because a packaged_task can only be moved, while std::function
    // needs something it can copy.
    auto task = std::make_shared<std::packaged_task<Json()>>([this, job = std::move(job)] { return job(open()); });
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Checked on the queue rather than on stop_, so jobs already queued at shutdown still run
        // and their callers get an answer.
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, so others can queue work during a slow job.
      next();
    }
  }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite and is copied before it is freed.
      const std::string why = err ? err : "unknown error";
      sqlite3_free(err);
      throw CallError("history: " + why);
    }
  }

  // Opened on first use, so a broken database costs only its own calls. A file
  // that is no database (or a damaged one) is set aside, kept, and a new one begun.
  sqlite3* open() {
    if (db_) return db_;
    try {
      return openOnce();
    } catch (const CallError&) {
      // Only a file that is no database or is damaged gets replaced. Other failures, such as a
      // lock or a full disk, leave it in place, and as db_ is still null the next call tries to
      // open it again.
      if (brokenCode_ != SQLITE_NOTADB && brokenCode_ != SQLITE_CORRUPT) throw;
      fs::path aside = path_;
      aside += ".broken";
      std::error_code ec;
      // The write-ahead log and shared-memory files belong to the old database and move with it:
      // x.sqlite-wal becomes x.sqlite.broken-wal. A file that does not exist only sets ec, which
      // is not looked at.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path from = path_, to = aside;
        from += suffix;
        to += suffix;
        fs::rename(from, to, ec);
      }
      log::warn("app", "update history: {} is damaged; kept as {}, a new history begins", path_.string(),
                aside.string());
      brokenCode_ = SQLITE_OK;
      return openOnce();
    }
  }

  sqlite3* openOnce() {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    sqlite3* db = nullptr;
    // SQLite's own locking is left out because one thread at a time uses this connection.
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      const std::string why = sqliteError(db, "cannot open " + path_.string());
      // A failed open can still hand back a handle, which has to be closed; closing null does
      // nothing.
      sqlite3_close(db);
      throw CallError(why);
    }
    db_ = db;
    try {
      sqlite3_busy_timeout(db_, 5000);
      // SQLite reads the file lazily, so a damaged one usually shows itself here rather than at
      // the open above.
      exec("PRAGMA journal_mode=WAL");
      // Each outcome is its own transaction: after a crash the last ones written are there.
      exec("PRAGMA synchronous=NORMAL");
      std::string create = "CREATE TABLE IF NOT EXISTS updates(id TEXT PRIMARY KEY, seq INTEGER NOT NULL DEFAULT 0";
      // The columns follow kTextColumns, but IF NOT EXISTS leaves an existing table as it is:
      // adding a name to the array does not add the column to a database already on disk.
      for (const char* c : kTextColumns) create += std::string(", ") + c + " TEXT NOT NULL DEFAULT ''";
      create += ")";
      exec(create.c_str());
      exec("CREATE INDEX IF NOT EXISTS updates_job ON updates(job)");
    } catch (...) {
      // The code is read before the close, which ends the handle's life; open decides by it
      // whether to set the file aside.
      brokenCode_ = sqlite3_errcode(db_);
      sqlite3_close(db_);
      db_ = nullptr;
      throw;
    }
    return db_;
  }

  fs::path path_;
  sqlite3* db_ = nullptr;
  int brokenCode_ = SQLITE_OK;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last so that the mutex, queue and flags exist before the thread starts using them.
  std::thread thread_;
};

// SHA-256 of an image, kept per path while its size and time stay the same.
class ImageDigests {
 public:
  std::string of(const fs::path& file) {
    const int fd = openRegularFile(file);
    struct stat st {};
    ::fstat(fd, &st);
    const std::string key = file.string();
    {
      // The lock covers only the lookup and, later, the store, not the hashing. Two callers with
      // the same new image may both read it and arrive at the same entry.
      std::lock_guard lock(mutex_);
      auto it = known_.find(key);
      if (it != known_.end() && it->second.size == st.st_size && it->second.mtime == st.st_mtim.tv_sec &&
          it->second.mtimeNs == st.st_mtim.tv_nsec) {
        ::close(fd);
        return it->second.digest;
      }
    }
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    std::string buf(1 << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw CallError(osFailure(file, err));
      }
      if (n == 0) break;
      crypto_hash_sha256_update(&h, reinterpret_cast<const unsigned char*>(buf.data()), size_t(n));
    }
    ::close(fd);
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&h, out);
    // Two hex digits for each of the 32 bytes and a closing zero: 65 characters.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    const std::string digest = sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    std::lock_guard lock(mutex_);
    // The size and time are those from before the read, so a file modified later no longer matches
    // and is hashed again.
    known_[key] = {st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, digest};
    return digest;
  }

 private:
  struct Known {
    off_t size;
    time_t mtime;
    long mtimeNs;
    std::string digest;
  };
  std::mutex mutex_;
  std::map<std::string, Known> known_;
};

std::string capped(std::string s) {
  if (s.size() <= kMaxText) return s;
  s.resize(kMaxText);
  // The cut counts bytes and can split a multi-byte character, so the text is repaired after it.
  return text::toValidUtf8(s);
}

Json rowJson(Statement& q) {
  Json row = Json::object();
  row["id"] = q.text(0);
  row["seq"] = q.integer(1);
  // Columns 0 and 1 are id and seq, so entry i of the array is column i + 2, as selectRows lays
  // them out.
  for (size_t i = 0; i < std::size(kTextColumns); ++i) row[kTextColumns[i]] = q.text(int(i + 2));
  return row;
}

std::string selectRows() {
  std::string sql = "SELECT id, seq";
  for (const char* c : kTextColumns) sql += std::string(", ") + c;
  return sql + " FROM updates";
}

Answer historyService(const std::string& op, const Call& call, HostContext& host, HistoryDb& db,
                      ImageDigests& digests) {
  Args a(call.args, "");
  if (op == "record") {
    const Json* rec = a.raw("record");
    if (!rec || !rec->is_object()) a.fail("record", "expected an object");
    auto field = [&](const char* name) -> std::string {
      auto it = rec->find(name);
      // Missing and null both count as empty; any other type that is not text is refused.
      if (it == rec->end() || it->is_null()) return {};
      if (!it->is_string()) throw CallError(std::string("invalid record: `") + name + "` must be a text");
      return capped(it->get<std::string>());
    };
    const std::string id = field("id");
    if (id.empty() || id.size() > 200) throw CallError("invalid record: `id` must be a text of 1 to 200 characters");
    std::map<std::string, std::string> values;
    for (const char* c : kTextColumns) values[c] = field(c);
    if (values["job"].empty()) throw CallError("invalid record: `job` is missing");
    bool known = false;
    for (const char* o : kOutcomes) known = known || values["outcome"] == o;
    if (!known) throw CallError("invalid record: unknown outcome `" + values["outcome"] + "`");
    int64_t seq = 0;
    // A missing or non-integer seq stays 0 and is not an error.
    if (auto it = rec->find("seq"); it != rec->end() && it->is_number_integer()) seq = it->get<int64_t>();
    // The image by its path: its name and digest are the host's own reading of the file.
    if (auto path = rec->find("imagePath"); path != rec->end() && path->is_string() && !path->get<std::string>().empty()) {
      const fs::path file(path->get<std::string>());
      values["image"] = text::toValidUtf8(file.filename().string());
      // An image that cannot be read still leaves the update's record, without a digest.
      try {
        values["image_sha256"] = digests.of(checkedPath(host, file.string(), nullptr));
      } catch (const CallError& e) {
        log::warn("app", "update history: no digest of {}: {}", file.string(), e.what());
      }
    }
    db.call([&](sqlite3* s) -> Json {
      // Builds an upsert keyed on id. Column names come from the fixed array and values are bound.
      // On a conflict the row is updated in place and keeps its rowid, so an update recorded as in
      // progress and later as verified holds its position in the listings.
      std::string cols = "id, seq", marks = "?, ?", sets = "seq=excluded.seq";
      for (const char* c : kTextColumns) {
        cols += std::string(", ") + c;
        marks += ", ?";
        // A later write without the image keeps the one recorded.
        if (std::string(c) == "image" || std::string(c) == "image_sha256")
          sets += std::string(", ") + c + "=CASE WHEN excluded." + c + "='' THEN " + c + " ELSE excluded." + c + " END";
        else
          sets += std::string(", ") + c + "=excluded." + c;
      }
      const std::string sql =
          "INSERT INTO updates(" + cols + ") VALUES(" + marks + ") ON CONFLICT(id) DO UPDATE SET " + sets;
      Statement q(s, sql.c_str());
      q.bind(1, id);
      q.bind(2, seq);
      int i = 3;
      for (const char* c : kTextColumns) q.bind(i++, values[c]);
      q.step();
      return nullptr;
    });
    return Answer::ok();
  }
  if (op == "jobs") {
    const int64_t limit = a.raw("limit") ? a.integer("limit") : 100;
    if (limit < 1 || limit > 10000) throw CallError("invalid value: limit out of range, expected 1 to 10000");
    return Answer::ok(db.call([&](sqlite3* s) -> Json {
      // A comparison yields 1 or 0, so each SUM counts matching rows. A job with one verified, one
      // refused and one cancelled device gives devices 3, verified 1, failed 2. The job whose
      // first row was written last comes first.
      Statement q(s,
                  "SELECT job, MAX(job_kind), MIN(started), MAX(finished), COUNT(*),"
                  " SUM(outcome='verified'), SUM(outcome IN ('still old version','refused','failed','cancelled')),"
                  " SUM(outcome='not back'), SUM(outcome='in progress')"
                  " FROM updates GROUP BY job ORDER BY MIN(rowid) DESC LIMIT ?");
      q.bind(1, limit);
      Json jobs = Json::array();
      while (q.step()) {
        jobs.push_back({{"job", q.text(0)},
                        {"kind", q.text(1)},
                        {"started", q.text(2)},
                        {"finished", q.text(3)},
                        {"devices", q.integer(4)},
                        {"verified", q.integer(5)},
                        {"failed", q.integer(6)},
                        {"notBack", q.integer(7)},
                        {"inProgress", q.integer(8)}});
      }
      return jobs;
    }));
  }
  if (op == "job" || op == "pending") {
    const std::string job = op == "job" ? a.string("job") : std::string();
    return Answer::ok(db.call([&](sqlite3* s) -> Json {
      const std::string sql =
          selectRows() + (op == "job" ? " WHERE job=? ORDER BY seq, rowid" : " WHERE outcome='in progress' ORDER BY rowid");
      Statement q(s, sql.c_str());
      // Only the job query has a placeholder to bind.
      if (op == "job") q.bind(1, job);
      Json rows = Json::array();
      while (q.step()) rows.push_back(rowJson(q));
      return rows;
    }));
  }
  if (op == "context") {
    char name[256] = {};
    // One byte less than the zeroed array is offered, so the name stays terminated even if cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return Answer::ok(Json{{"computer", text::toValidUtf8(name)}});
  }
  if (op == "reveal") {
    // The folder of a saved file, in the desktop's file manager: a folder, so
    // nothing is run, and only of a file that exists.
    const fs::path file(a.string("path"));
    std::error_code ec;
    if (!file.is_absolute() || !fs::is_regular_file(file, ec)) throw CallError("not a saved file: " + file.string());
    const std::string folder = file.parent_path().string();
    const std::string uri = folderUri(file.parent_path());
    if (!host.windows) throw CallError("the history service cannot open folders without a window");
    // An empty answer from openExternal means success; otherwise it is the reason.
    if (std::string why = host.windows->openExternal(uri); !why.empty()) throw CallError("cannot open " + folder + ": " + why);
    return Answer::ok();
  }
  if (op == "clear") {
    db.call([](sqlite3* s) -> Json {
      Statement q(s, "DELETE FROM updates");
      q.step();
      return nullptr;
    });
    log::info("app", "update history cleared");
    return Answer::ok();
  }
  throw CallError("the history service's operation " + op + " is not enabled");
}

}  // namespace

std::string folderUri(const fs::path& folder) { return "file://" + text::percentEncodePath(folder.string()); }

// First marks formula characters with an apostrophe, then quotes the field if needed. For example,
// -5 becomes '-5 and needs no quotes, while a;=1 becomes a;'=1 and is then wrapped in quotes.
std::string csvField(std::string_view value) {
  const auto separator = [](char c) { return c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n'; };
  const auto formula = [](char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; };
  std::string text;
  text.reserve(value.size() + 2);
  // At the start or after any separator, past quotes. A tab or CR just marked is
  // itself a separator for what follows it.
  bool atStart = true;
  for (char c : value) {
    if (atStart && formula(c)) text += '\'';
    text += c;
    // A quote leaves the state alone, so in a field beginning with a quote and then =1 the equals
    // sign still counts as being at the start.
    if (c != '"') atStart = separator(c);
  }
  if (text.find_first_of(",;\t\r\n\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string historyCsv(const fs::path& dbPath) {
  std::string csv;
  const auto line = [&csv](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) csv += (i ? "," : "") + csvField(cells[i]);
    csv += "\r\n";
  };
  std::vector<std::string> header{"id", "seq"};
  for (const char* c : kTextColumns) header.emplace_back(c);
  line(header);
  std::error_code ec;
  if (!fs::exists(dbPath, ec)) return csv;
  // Read-only beside the service's own connection: WAL lets a reader in while it writes.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    const std::string why = sqliteError(db, "cannot open " + dbPath.string());
    sqlite3_close(db);
    throw CallError(why);
  }
  // Declared before the statements, so it closes the connection after they are finalised.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> hold(db, sqlite3_close);
  sqlite3_busy_timeout(db, 5000);
  // A history not yet begun has no table.
  {
    Statement t(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='updates'");
    if (!t.step()) return csv;
  }
  Statement q(db, (selectRows() + " ORDER BY rowid").c_str());
  while (q.step()) {
    std::vector<std::string> cells{q.text(0), std::to_string(q.integer(1))};
    for (size_t i = 0; i < std::size(kTextColumns); ++i) cells.push_back(q.text(int(i + 2)));
    line(cells);
  }
  return csv;
}

void registerHistoryService(Bridge& bridge, std::shared_ptr<HostContext> host, const fs::path& dbPath) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  auto db = std::make_shared<HistoryDb>(dbPath);
  auto digests = std::make_shared<ImageDigests>();
  // The handler shares ownership of the database and the digests, so both live as long as it does.
  bridge.registerService("history", [host = std::move(host), db, digests](const std::string& op, const Call& call,
                                                                         Bridge&) {
    return historyService(op, call, *host, *db, *digests);
  });
}

}  // namespace hm::services
