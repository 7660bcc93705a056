#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hm {

namespace {

[[noreturn]] void fail(const std::filesystem::path& p, int err) {
  throw std::runtime_error("path: " + p.string() + ": " + std::strerror(err));
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // Unique beside the target, so two writers never share a temporary file.
  std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) fail(target, errno);
  int err = 0;
  for (size_t done = 0; done < bytes.size() && !err;) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += size_t(n);
  }
  // mkostemp makes the file 0600; the target gets the usual mode.
  if (!err && ::fchmod(fd, 0644) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmpl.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmpl.c_str());
    fail(target, err);
  }
  // The rename itself survives a power cut only once the folder is synced.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail(folder, errno);
  const int syncErr = ::fsync(dir) != 0 ? errno : 0;
  ::close(dir);
  if (syncErr) fail(folder, syncErr);
}

}  // namespace hm
