#include "services/services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "bridge/args.h"
#include "bridge/blocks.h"
#include "core/memory.h"

namespace hm::services {
using namespace hm::bridge;
namespace fs = std::filesystem;

std::string osFailure(const fs::path& p, int err) { return "path: " + p.string() + ": " + std::strerror(err); }

int openRegularFile(const fs::path& p) {
  // Without blocking: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw CallError(osFailure(p, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw CallError(osFailure(p, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A device or a FIFO never ends or never answers.
    if (S_ISDIR(st.st_mode)) throw CallError(osFailure(p, EISDIR));
    throw CallError("path: " + p.string() + ": not a regular file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string joinPaths(const std::vector<std::string>& segments) {
  std::string joined;
  for (const auto& s : segments) {
    if (s.empty()) continue;
    if (!s.empty() && s[0] == '/') joined = s;  // an absolute segment starts over
    else if (joined.empty() || joined.back() == '/') joined += s;
    else joined += "/" + s;
  }
  const bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string part = joined.substr(start, slash - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (out.empty()) out = ".";
  return out;
}

fs::path checkedPath(HostContext& host, const std::string& path, const fs::path* base) {
  fs::path p(path);
  for (const auto& part : p)
    if (part == "..") throw CallError(kDotDotRefusal);
  fs::path full = base ? *base / p.relative_path() : p;
  const fs::path resolved = FsScope::resolve(full);
  if (!host.fsScope.admits(resolved))
    throw CallError("path not allowed on the configured scope: " + resolved.string());
  return resolved;
}

std::string checkedBrowserUrl(const std::string& url) {
  const auto refuse = [] {
    return CallError("only an http: address without a user name or password can be opened in the browser");
  };
  // scheme "http", case-insensitive, then "//" and an authority
  static constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size() || url.size() > 2048) throw refuse();
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) throw refuse();
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') throw refuse();  // spaces, controls, non-ASCII, backslashes
  const size_t end = url.find_first_of("/?#", kScheme.size());
  const std::string authority = url.substr(kScheme.size(), end == std::string::npos ? std::string::npos : end - kScheme.size());
  if (authority.empty() || authority.find('@') != std::string::npos) throw refuse();
  return url;
}

std::string readWhole(const FileBlock& file, const fs::path& p) {
  // One read into a buffer of the file's size; it may still grow or shrink
  // meanwhile (the room beyond it sees the end without moving the bytes).
  std::string bytes = freshBuffer(file.size, 65536);
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t n = ::pread(file.fd, bytes.data() + have, bytes.size() - have, off_t(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CallError(osFailure(p, errno));
    if (n == 0) break;
    have += size_t(n);
  }
  bytes.resize(have);
  return bytes;
}

std::shared_ptr<const std::string> sharedFileBytes(HostContext& host, const std::string& path) {
  const fs::path file = checkedPath(host, path, nullptr);
  const int fd = openRegularFile(file);
  struct stat st {};
  ::fstat(fd, &st);
  const FileBlock open(fd, size_t(st.st_size));
  // The same file, unchanged, is read once for every request in flight that
  // sends it; the bytes go with the last of them.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<const std::string>> reads;
  const std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                          std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec);
  std::lock_guard lock(mutex);
  for (auto it = reads.begin(); it != reads.end();) it = it->second.expired() ? reads.erase(it) : std::next(it);
  if (auto held = reads[key].lock()) return held;
  auto bytes = std::make_shared<const std::string>(readWhole(open, file));
  reads[key] = bytes;
  return bytes;
}

namespace {

fs::path baseDir(HostContext& host, const Args& a) {
  auto b = a.optString("baseDir");
  if (!b) return {};
  if (*b == "Resource") return host.resourceDir;
  throw CallError("unknown base folder `" + *b + "`, expected Resource");
}

Json listFolder(HostContext& host, const fs::path& dir, bool recursive, std::set<fs::path>& chain) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw CallError(osFailure(dir, ec.value()));
  Json out = Json::array();
  chain.insert(dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entryPath = dir / it->path().filename();
    std::error_code kindEc;
    const auto st = fs::status(entryPath, kindEc);
    if (kindEc && kindEc != std::errc::no_such_file_or_directory) continue;
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) {
      // a dangling link: its kind cannot be determined
      if (!fs::is_symlink(fs::symlink_status(entryPath, kindEc))) continue;
      continue;
    }
    Json e{{"path", entryPath.string()}, {"name", entryPath.filename().string()}};
    if (fs::is_directory(st)) {
      Json children = Json::array();
      if (recursive) {
        const bool link = fs::is_symlink(fs::symlink_status(entryPath, kindEc));
        const fs::path target = link ? FsScope::resolve(entryPath) : entryPath;
        const bool admitted = !link || host.fsScope.admits(target);
        // a link back up the current chain would never end
        if (admitted && !chain.count(fs::canonical(entryPath, kindEc))) {
          try {
            children = listFolder(host, entryPath, true, chain);
          } catch (const CallError&) {
            children = Json::array();  // unreadable subfolder: listed without entries
          }
        }
      }
      e["children"] = std::move(children);
    }
    out.push_back(std::move(e));
  }
  chain.erase(dir);
  if (ec) throw CallError(osFailure(dir, ec.value()));
  return out;
}

Answer pathService(const std::string& op, const Call& call, Bridge&, HostContext&) {
  Args a(call.args, "");
  if (op == "join") return Answer::ok(joinPaths(a.stringList("paths")));
  throw CallError("the path service's operation " + op + " is not enabled");
}

Answer fsService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host) {
  Args a(call.args, "");
  if (op == "read_dir") {
    const std::string path = a.string("path");
    const fs::path base = baseDir(host, a);
    const fs::path dir = checkedPath(host, path, base.empty() ? nullptr : &base);
    std::set<fs::path> chain;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw CallError(osFailure(dir, ec ? ec.value() : ENOTDIR));
    return Answer::ok(listFolder(host, dir, a.boolean("recursive", false), chain));
  }
  if (op == "read_file") {
    const std::string path = a.string("path");
    const fs::path base = baseDir(host, a);
    const fs::path file = checkedPath(host, path, base.empty() ? nullptr : &base);
    const int fd = openRegularFile(file);
    struct stat st {};
    ::fstat(fd, &st);
    auto open = std::make_shared<FileBlock>(fd, size_t(st.st_size));
    // A big file goes beside the answer, copied by the kernel: the page reads it itself.
    if (auto ref = bridge.fileBytes(call.windowLabel, open)) return Answer::ok(std::move(*ref));
    return Answer::ok(bytesToJson(readWhole(*open, file)));
  }
  if (op == "size") {
    const fs::path file = checkedPath(host, a.string("path"), nullptr);
    const FileBlock open(openRegularFile(file), 0);
    struct stat st {};
    ::fstat(open.fd, &st);
    return Answer::ok(uint64_t(st.st_size));
  }
  throw CallError("the fs service's operation " + op + " is not enabled");
}

std::atomic<int> gRunningUpdates{0};
std::atomic<int> gRestartingUpdates{0};

Answer appService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  if (op == "version") return Answer::ok(host.appVersion);
  if (op == "name") return Answer::ok(host.appName);
  if (op == "set_running_updates") {
    Args a(call.args, "");
    const int64_t count = a.integer("count");
    if (count < 0 || count > 1000000) throw CallError("invalid value: count out of range, expected 0 to 1000000");
    const int64_t restarting = a.raw("restarting") ? a.integer("restarting") : 0;
    if (restarting < 0 || restarting > 1000000)
      throw CallError("invalid value: restarting out of range, expected 0 to 1000000");
    gRunningUpdates.store(int(count));
    gRestartingUpdates.store(int(restarting));
    return Answer::ok();
  }
  throw CallError("the app service's operation " + op + " is not enabled");
}

// The desktop's browser, for a device's own page: plain http only, and
// nothing that carries a login along.
Answer shellService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  if (op != "open_url") throw CallError("the shell service's operation " + op + " is not enabled");
  Args a(call.args, "");
  const std::string url = checkedBrowserUrl(a.string("url"));
  Windows* sh = host.windows;
  if (!sh) throw CallError("the shell service is not available without a window");
  if (std::string why = sh->openExternal(url); !why.empty()) throw CallError("cannot open " + url + ": " + why);
  return Answer::ok();
}

// The device page, shown by the shell in a view of its own over the calling
// window's page (no bridge in it); the page places it where its frame is.
Answer deviceViewService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  Windows* sh = host.windows;
  if (!sh) throw CallError(kWebviewNotFound);
  Args a(call.args, "");
  bool done = false;
  if (op == "show") {
    DevicePlace p;
    p.url = checkedBrowserUrl(a.string("url"));
    p.title = a.optString("title").value_or("");
    p.x = a.number("x");
    p.y = a.number("y");
    p.width = a.number("width");
    p.height = a.number("height");
    for (double v : {p.x, p.y, p.width, p.height})
      if (!(v >= 0 && v <= 1e6)) throw CallError("invalid value: place out of range, expected 0 to 1000000");
    p.reload = a.boolean("reload", false);
    p.covered = a.boolean("covered", false);
    done = sh->showDeviceView(call.windowLabel, p);
  } else if (op == "hide") {
    done = sh->hideDeviceView(call.windowLabel);
  } else if (op == "focus") {
    done = sh->focusDeviceView(call.windowLabel, a.boolean("forward", true));
  } else {
    throw CallError("the device_view service's operation " + op + " is not enabled");
  }
  if (!done && op != "focus") throw CallError(kWebviewNotFound);
  return Answer::ok(done);
}

Answer windowService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  Args a(call.args, "");
  if (op != "set_size" && op != "set_min_size") throw CallError("the window service's operation " + op + " is not enabled");
  std::string label = a.optString("label").value_or("");
  if (label.empty()) label = call.windowLabel;
  const double w = a.number("width");
  const double h = a.number("height");
  if (w < 0 || h < 0 || w > 1e6 || h > 1e6) throw CallError("invalid value: size out of range, expected 0 to 1000000");
  Windows* sh = host.windows;
  if (!sh) throw CallError(kWebviewNotFound);
  const bool done = op == "set_size" ? sh->setSize(label, w, h) : sh->setMinSize(label, w, h);
  if (!done) throw CallError(kWebviewNotFound);
  return Answer::ok();
}

// Writes bytes to a new file beside the target and renames it over the
// target: the target is either as it was or complete.
void writeFileWhole(const fs::path& target, const std::string& bytes) {
  const fs::path part = target.parent_path() / ("." + target.filename().string() + ".saving");
  // Always a new file: whatever is left at that name (an earlier save's
  // remains, or a link another program put there) is removed, never written
  // through.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 4; ++attempt) {
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) throw CallError(osFailure(target, errno));
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) throw CallError(osFailure(target, errno));
  }
  if (fd < 0) throw CallError(osFailure(target, EEXIST));
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += size_t(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(part.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(part.c_str());
    throw CallError(osFailure(target, err));
  }
}

// The save dialog: the user picks where, the host writes the bytes there.
// The page never learns of or touches any other path.
Answer dialogService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  if (op != "save") throw CallError("the dialog service's operation " + op + " is not enabled");
  std::optional<std::string> contents = Args::takeBytes(call.args, "contents");
  Args a(call.args, "");
  const std::string name = a.optString("defaultName").value_or("");
  if (!contents) contents = a.optBytes("contents");
  if (!contents) a.string("contents");  // refuses with the decoder's reason
  Windows* sh = host.windows;
  if (!sh) throw CallError("the dialog service is not available without a window");
  // The suggestion is only a name, never a folder.
  std::string suggested = fs::path(name).filename().string();
  if (suggested == "." || suggested == "..") suggested.clear();
  const std::optional<std::string> chosen = sh->askSavePath(suggested);
  if (!chosen || chosen->empty()) return Answer::ok(nullptr);
  writeFileWhole(*chosen, *contents);
  return Answer::ok(*chosen);
}

}  // namespace

int runningUpdates() { return gRunningUpdates.load(); }
int restartingUpdates() { return gRestartingUpdates.load(); }

void registerHttpService(Bridge& bridge, std::shared_ptr<HostContext> host);  // http.cpp
void registerWsService(Bridge& bridge, std::shared_ptr<HostContext> host);    // ws.cpp

void registerHostServices(Bridge& bridge, std::shared_ptr<HostContext> host) {
  bridge.registerService("path", withContext(host, pathService));
  bridge.registerService("fs", withContext(host, fsService));
  bridge.registerService("app", withContext(host, appService));
  bridge.registerService("window", withContext(host, windowService));
  bridge.registerService("dialog", withContext(host, dialogService));
  bridge.registerService("shell", withContext(host, shellService));
  bridge.registerService("device_view", withContext(host, deviceViewService));
  registerWsService(bridge, host);
  registerSettingsService(bridge, host);
  registerHttpService(bridge, std::move(host));
}

}  // namespace hm::services
