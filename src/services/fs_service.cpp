// hm:fs: listing folders and reading files within the file-system scope.
#include <sys/stat.h>

#include <set>

#include "bridge/args.h"
#include "services/handlers.h"

namespace hm::services {
namespace fs = std::filesystem;

namespace {

fs::path baseDir(HostContext& host, const Args& a) {
  auto b = a.optString("baseDir");
  if (!b) return {};
  if (*b == "Resource") return host.resourceDir;
  throw CallError("unknown base folder `" + *b + "`, expected Resource");
}

// `path`, below `baseDir` when one is named, through the scope's checks.
fs::path scopedPath(HostContext& host, const Args& a) {
  const std::string path = a.string("path");
  const fs::path base = baseDir(host, a);
  return checkedPath(host, path, base.empty() ? nullptr : &base);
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
    // A dangling link, or an entry gone meanwhile: its kind cannot be determined.
    if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) continue;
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

}  // namespace

Answer fsService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host) {
  Args a(call.args, "");
  if (op == "read_dir") {
    const fs::path dir = scopedPath(host, a);
    std::set<fs::path> chain;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw CallError(osFailure(dir, ec ? ec.value() : ENOTDIR));
    return Answer::ok(listFolder(host, dir, a.boolean("recursive", false), chain));
  }
  if (op == "read_file") {
    const fs::path file = scopedPath(host, a);
    const int fd = openRegularFile(file);
    struct stat st {};
    ::fstat(fd, &st);
    auto open = std::make_shared<FileBlock>(fd, size_t(st.st_size));
    // A big file goes beside the answer, copied by the kernel: the page reads it itself.
    if (auto ref = bridge.fileBytes(call.windowLabel, open)) return Answer::ok(std::move(*ref));
    return Answer::ok(bytesToJson(readWhole(*open, file)));
  }
  if (op == "size") {
    const fs::path file = scopedPath(host, a);
    const FileBlock open(openRegularFile(file), 0);
    struct stat st {};
    ::fstat(open.fd, &st);
    return Answer::ok(uint64_t(st.st_size));
  }
  throw CallError("the fs service's operation " + op + " is not enabled");
}

}  // namespace hm::services
