/*
 * Registers three page plugins: logging, file transfer, and the persisted file-system scope. A
 * transfer checks its path and URL against the host's scopes, runs through httpPerform, and
 * reports progress to the calling window; a download is collected in a TempFile that is committed
 * after a 2xx answer. The persisted scope is loaded from its file into the host's FsScope at
 * registration, and from then on a listener writes each change back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>

#include "bridge/args.h"
#include "services/http.h"
#include "services/services.h"
#include "logging/log.h"

namespace hm::services {
using namespace hm::bridge;
namespace fs = std::filesystem;

namespace {

// A new, hidden file in the target's folder, removed unless committed.
struct TempFile {
  // The file sits in the target's own folder, so the later rename stays within one file system. If
  // this constructor throws, no file was created and none is left behind.
  explicit TempFile(const fs::path& target) : target(target) {
    // One generator per thread needs no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int i = 0;; ++i) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(rng()));
      path = target.parent_path() / ("." + target.filename().string() + suffix + ".part");
      // Kept open and written through this descriptor only: the name could
      // be swapped for a link meanwhile.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) return;
      // Only a name that is already taken is worth another draw. i counts from 0, so the
      // eighteenth clash in a row is reported as an error.
      if (errno != EEXIST || i > 16) throw CallError(osFailure(target, errno));
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
  // The rename replaces the target in one step. If it fails, path stays set and the destructor
  // removes the temporary file.
  void commit() {
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) throw CallError(osFailure(target, ec.value()));
    // An empty path tells the destructor that there is nothing left to remove.
    path.clear();
  }
  fs::path target;
  fs::path path;
  int fd = -1;
};

}  // namespace

// Takes a single command, "log", and copies its arguments into a log::Record.
void registerLogPlugin(Bridge& bridge) {
  bridge.registerPlugin("log", [](const std::string& cmd, const Call& call, Bridge&) {
    if (cmd != "log") return Answer::fail("command " + cmd + " not found");
    Args a(call.args, cmd);
    const int64_t n = a.integer("level");
    const auto level = log::fromBridgeLevel(n);
    // A number outside 1 to 5 is refused even if fromBridgeLevel would accept it.
    if (!level || n < 1 || n > 5) a.fail("level", "invalid value: " + std::to_string(n) + ", expected one of: 1, 2, 3, 4, 5");
    log::Record r;
    r.level = *level;
    r.message = a.string("message");
    r.target = a.optString("location").value_or("webview");
    r.file = a.optString("file");
    r.line = a.optU32("line");
    if (auto kv = a.optStringMap("keyValues")) r.keyValues = std::move(*kv);
    log::log(std::move(r));
    return Answer::ok();
  });
}

// Upload sends the file as the request body and download saves the answer to it; argument checks,
// progress and the status test are shared by both.
void registerUploadPlugin(Bridge& bridge, std::shared_ptr<HostContext> hostContext) {
  bridge.registerPlugin("upload", [hostContext](const std::string& cmd, const Call& call, Bridge& b) {
    if (cmd != "upload" && cmd != "download") return Answer::fail("command " + cmd + " not found");
    Args a(call.args, cmd);
    const std::string url = a.string("url");
    const std::string filePath = a.string("filePath");
    const uint32_t id = a.u32("id");  // the page's transfer id, echoed in progress events
    net::HttpRequest want;
    if (auto h = a.optStringMap("headers"))
      for (auto& [k, v] : *h) {
        if ((k + v).find_first_of("\r\n") != std::string::npos) a.fail("headers", "invalid value: header with a line break");
        want.headers.emplace_back(k, v);
      }
    HostContext& host = *hostContext;
    // Path and URL are both checked before a file is opened or created, so a refused call leaves
    // nothing on disk.
    const fs::path file = checkedPath(host, filePath, nullptr);
    want.url = checkedUrl(host, url);
    const std::string event = cmd == "upload" ? "upload://progress" : "download://progress";
    const std::string window = call.windowLabel;
    // At most ten progress events a second, and always the last one.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    auto progress = [&b, event, window, id](uint64_t done, uint64_t total) {
      b.emitFrom(window, event, Json{{"id", id}, {"progress", done}, {"total", total}});
    };
    // The time of the last event is held through a shared_ptr so that copies of this callback
    // share it.
    want.progress = [progress, last](uint64_t done, uint64_t total) {
      const auto now = std::chrono::steady_clock::now();
      // After an event at 0 ms, a call at 60 ms is dropped and one at 120 ms is sent.
      if (now - *last < std::chrono::milliseconds(100)) return;
      *last = now;
      progress(done, total);
    };
    // The download goes to a new file beside the target and replaces it only
    // once the whole answer is in: a failed transfer leaves the target as it was.
    std::optional<TempFile> part;
    if (cmd == "upload") {
      ::close(openRegularFile(file));  // a device or a FIFO would never end
      want.method = a.optString("method").value_or("POST");
      want.bodyFile = file.string();
    } else {
      // part has to outlive httpPerform, since the request carries its bare descriptor.
      part.emplace(file);
      want.responseFile = part->path.string();
      want.responseFd = part->fd;
    }
    net::HttpResponse r = httpPerform(want);
    struct stat st;
    // The final event takes its size from the file itself, through the descriptor for a download.
    // It is sent before the status is looked at, so a 404 is preceded by it too.
    if (part ? ::fstat(part->fd, &st) == 0 : ::stat(file.c_str(), &st) == 0)
      progress(uint64_t(st.st_size), uint64_t(st.st_size));
    if (r.status < 200 || r.status > 299)
      return Answer::fail(cmd + " failed: " + r.url + " answered with status " + std::to_string(r.status));
    // Any status outside 200 to 299 has returned by now, so an error page does not replace the
    // target.
    if (part) part->commit();
    if (cmd == "upload") {
      std::string contentType;
      for (const auto& [k, v] : r.headers)
        if (k == "content-type") contentType = v;
      return Answer::ok(net::decodeBody(r.body, contentType));
    }
    return Answer::ok();
  }, {"upload", "download"});
}

namespace {

// Writes a sibling .tmp file and renames it over the real one, so the old content stays in place
// until the rename. Failures are logged and not passed on.
void writeScopeFile(const fs::path& file, const FsScope::Snapshot& s) {
  const Json j{{"allowedPaths", s.allowedPaths}, {"deniedPatterns", s.deniedPatterns}};
  const fs::path tmp = file.string() + ".tmp";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The replace handler substitutes invalid UTF-8, where dump would otherwise throw on such a
    // path.
    out << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    if (!out) {
      log::warn("bridge", "cannot write {}", tmp.string());
      return;
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) log::warn("bridge", "cannot write {}: {}", file.string(), ec.message());
}

}  // namespace

void registerPersistedScopePlugin(Bridge& bridge, std::shared_ptr<HostContext> host, const fs::path& dataDir) {
  FsScope& scope = host->fsScope;
  const fs::path file = dataDir / kPersistedScopeFile;
  // Escaped because the data folder's name may itself contain glob characters.
  const std::string denied = globEscape(file.string());
  scope.denyPattern(denied);

  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    Json j = Json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      // leave it for inspection rather than overwrite what we cannot read
      log::warn("bridge", "ignoring unreadable {}", file.string());
    } else {
      for (const auto& p : j.value("allowedPaths", Json::array()))
        if (p.is_string()) scope.allowPath(p.get<std::string>());
      // The scope file's own pattern was added above and is part of the snapshot; taking it from
      // the file as well would add one more copy at each start.
      for (const auto& d : j.value("deniedPatterns", Json::array()))
        if (d.is_string() && d.get<std::string>() != denied) scope.denyPattern(d.get<std::string>());
      writeScopeFile(file, scope.snapshot());
    }
  }
  // Registered after loading, so restoring many entries causes the one write above and not one per
  // entry.
  scope.onChange([file](const FsScope::Snapshot& s) { writeScopeFile(file, s); });
  bridge.registerPlugin("persisted-scope", [](const std::string& cmd, const Call&, Bridge&) {
    return Answer::fail("command " + cmd + " not found");
  });
}

}  // namespace hm::services
