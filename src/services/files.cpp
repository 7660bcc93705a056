// Path checks and file reads shared by the file services, the HTTP service
// and the upload plugin.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/memory.h"
#include "services/handlers.h"

namespace hm::services {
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
  const std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                          std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec);
  auto& shared = host.sharedReads;
  std::lock_guard lock(shared.mutex);
  auto& reads = shared.reads;
  for (auto it = reads.begin(); it != reads.end();) it = it->second.expired() ? reads.erase(it) : std::next(it);
  if (auto held = reads[key].lock()) return held;
  auto bytes = std::make_shared<const std::string>(readWhole(open, file));
  reads[key] = bytes;
  return bytes;
}

}  // namespace hm::services
