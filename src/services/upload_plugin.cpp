// plugin:upload: a file sent to a device, or a device's answer saved to a file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "bridge/args.h"
#include "core/atomic_file.h"
#include "services/http.h"
#include "services/services.h"

namespace hm::services {
using namespace hm::bridge;
namespace fs = std::filesystem;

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
    const fs::path file = checkedPath(host, filePath, nullptr);
    want.url = checkedUrl(host, url);
    const std::string event = cmd == "upload" ? "upload://progress" : "download://progress";
    const std::string window = call.windowLabel;
    // At most ten progress events a second, and always the last one.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    auto progress = [&b, event, window, id](uint64_t done, uint64_t total) {
      b.emitFrom(window, event, Json{{"id", id}, {"progress", done}, {"total", total}});
    };
    want.progress = [progress, last](uint64_t done, uint64_t total) {
      const auto now = std::chrono::steady_clock::now();
      if (now - *last < std::chrono::milliseconds(100)) return;
      *last = now;
      progress(done, total);
    };
    // The download goes to a new file beside the target and replaces it only
    // once the whole answer is in: a failed transfer leaves the target as it was.
    std::optional<AtomicFile> part;
    if (cmd == "upload") {
      ::close(openRegularFile(file));  // a device or a FIFO would never end
      want.method = a.optString("method").value_or("POST");
      want.bodyFile = file.string();
    } else {
      try {
        part.emplace(file);
      } catch (const std::runtime_error& e) {
        throw CallError(e.what());
      }
      want.responseFile = part->path().string();
      want.responseFd = part->fd();
    }
    net::HttpResponse r = httpPerform(want);
    struct stat st;
    if (part ? ::fstat(part->fd(), &st) == 0 : ::stat(file.c_str(), &st) == 0)
      progress(uint64_t(st.st_size), uint64_t(st.st_size));
    if (r.status < 200 || r.status > 299)
      return Answer::fail(cmd + " failed: " + r.url + " answered with status " + std::to_string(r.status));
    if (part) {
      try {
        part->commit();
      } catch (const std::runtime_error& e) {
        throw CallError(e.what());
      }
    }
    if (cmd == "upload") {
      std::string contentType;
      for (const auto& [k, v] : r.headers)
        if (k == "content-type") contentType = v;
      return Answer::ok(net::decodeBody(r.body, contentType));
    }
    return Answer::ok();
  }, {"upload", "download"});
}

}  // namespace hm::services
