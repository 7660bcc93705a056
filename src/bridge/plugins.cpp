/*
 * Registers three groups of page commands on the bridge: writing log records, streaming a file to
 * or from a server, and a set of stored file permissions that answers no command. Each handler
 * reads its arguments through Args and answers with an Answer. Transfers run inside the handler:
 * path and address are checked first, then httpPerform blocks while throttled progress events go
 * to the calling window. The stored permissions are loaded into the host's FsScope at registration
 * and written back from its change callback.
 */
#include <chrono>
#include <fstream>

#include "bridge/args.h"
#include "bridge/http.h"
#include "bridge/services.h"
#include "logging/log.h"

namespace hm::bridge {
namespace fs = std::filesystem;

void registerLogPlugin(Bridge& bridge) {
  bridge.registerPlugin("log", [](const std::string& cmd, const Call& call, Bridge&) {
    if (cmd != "log") return Answer::fail("command " + cmd + " not found");
    Args a(call.args, cmd);
    const int64_t n = a.integer("level");
    const auto level = log::fromBridgeLevel(n);
    // Level is dereferenced just below, so a.fail has to leave the handler here. 0 and 6 are both
    // refused.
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

void registerUploadPlugin(Bridge& bridge) {
  bridge.registerPlugin("upload", [](const std::string& cmd, const Call& call, Bridge& b) {
    if (cmd != "upload" && cmd != "download") return Answer::fail("command " + cmd + " not found");
    Args a(call.args, cmd);
    const std::string url = a.string("url");
    const std::string filePath = a.string("filePath");
    const uint32_t id = a.u32("id");  // the page's transfer id, echoed in progress events
    HttpRequestSpec want;
    if (auto h = a.optStringMap("headers"))
      for (auto& [k, v] : *h) {
        // A line break would end this header and begin another in the request. Name and value are
        // joined so that one search covers both.
        if ((k + v).find_first_of("\r\n") != std::string::npos) a.fail("headers", "invalid value: header with a line break");
        want.headers.emplace_back(k, v);
      }
    HostContext& host = b.host();
    const fs::path file = checkedPath(host, filePath, nullptr);
    want.url = checkedUrl(host, url);
    const std::string event = cmd == "upload" ? "upload://progress" : "download://progress";
    const std::string window = call.windowLabel;
    // At most ten progress events a second, and always the last one.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    auto progress = [&b, event, window, id](uint64_t done, uint64_t total) {
      b.emitFrom(window, event, Json{{"id", id}, {"progress", done}, {"total", total}});
    };
    // The time is shared through a pointer because a non-mutable lambda cannot change its own
    // copies. With reports at 0, 40, 99 and 100 ms, those at 0 and 100 go out.
    want.progress = [progress, last](uint64_t done, uint64_t total) {
      const auto now = std::chrono::steady_clock::now();
      if (now - *last < std::chrono::milliseconds(100)) return;
      *last = now;
      progress(done, total);
    };
    if (cmd == "upload") {
      want.method = a.optString("method").value_or("POST");
      want.bodyFile = file.string();
    } else {
      want.responseFile = file.string();
    }
    // A transport failure throws out of the handler here, so the closing event and the status
    // check below apply only to requests that got an answer.
    HttpResult r = httpPerform(want);
    std::error_code sizeEc;
    // The size on disk serves both directions: the source of an upload, or what a download has
    // written. Calling progress directly bypasses the throttle, and a page may see full progress
    // and then an error status.
    const auto size = fs::file_size(file, sizeEc);
    if (!sizeEc) progress(size, size);
    if (r.status < 200 || r.status > 299) {
      // Only a download's target is removed; for an upload the file is the user's own source.
      if (cmd == "download") {
        std::error_code ec;
        fs::remove(file, ec);  // no partial error page left behind as the file
      }
      return Answer::fail(cmd + " failed: " + r.url + " answered with status " + std::to_string(r.status));
    }
    if (cmd == "upload") {
      std::string contentType;
      // Names arrive lower-cased, so a plain comparison is enough. If the header is repeated, the
      // last one counts.
      for (const auto& [k, v] : r.headers)
        if (k == "content-type") contentType = v;
      return Answer::ok(decodeBody(r.body, contentType));
    }
    return Answer::ok();
  });
}

namespace {

// Writes beside the target and renames over it, so a reader finds either the old list or the new
// one. Failures are logged and not reported to the caller.
void writeScopeFile(const fs::path& file, const FsScope::Snapshot& s) {
  const Json j{{"allowedPaths", s.allowedPaths}, {"deniedPatterns", s.deniedPatterns}};
  const fs::path tmp = file.string() + ".tmp";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // With the replace handler, a path that is not valid UTF-8 gets substitute characters instead
    // of making dump throw.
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

void registerPersistedScopePlugin(Bridge& bridge, const fs::path& dataDir) {
  FsScope& scope = bridge.host().fsScope;
  const fs::path file = dataDir / kPersistedScopeFile;
  const std::string denied = globEscape(file.string());
  // Denied before anything is loaded, so stored entries are added to a scope that already protects
  // this file.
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
      // The file's own pattern was added above, so its stored copy is skipped.
      for (const auto& d : j.value("deniedPatterns", Json::array()))
        if (d.is_string() && d.get<std::string>() != denied) scope.denyPattern(d.get<std::string>());
      writeScopeFile(file, scope.snapshot());
    }
  }
  // Installed after the load, so that replaying stored entries does not rewrite the file for each
  // one.
  scope.onChange([file](const FsScope::Snapshot& s) { writeScopeFile(file, s); });
  bridge.registerPlugin("persisted-scope", [](const std::string& cmd, const Call&, Bridge&) {
    return Answer::fail("command " + cmd + " not found");
  });
}

}  // namespace hm::bridge
