#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace hm {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& p, int err) {
  throw std::runtime_error("path: " + p.string() + ": " + std::strerror(err));
}

fs::path folderOf(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : "."; }

}  // namespace

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
  // Unique beside the target, so two writers never share a temporary file.
  std::string tmpl = (folderOf(target_) / ("." + target_.filename().string() + ".XXXXXX")).string();
  fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd_ < 0) fail(target_, errno);
  path_ = tmpl;
  private_ = true;
}

AtomicFile::AtomicFile(fs::path target, fs::path part) : target_(std::move(target)) {
  // Always a new file: another program may put a name back between the
  // removal and the open, so a few tries.
  for (int attempt = 0; fd_ < 0 && attempt < 4; ++attempt) {
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) fail(target_, errno);
    fd_ = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0 && errno != EEXIST) fail(target_, errno);
  }
  if (fd_ < 0) fail(target_, EEXIST);
  path_ = std::move(part);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(target_, errno);
    done += size_t(n);
  }
}

void AtomicFile::commit() {
  int err = 0;
  // mkostemp makes the file 0600; the target gets the usual mode.
  if (private_ && ::fchmod(fd_, 0644) != 0) err = errno;
  if (!err && ::fsync(fd_) != 0) err = errno;
  if (::close(fd_) != 0 && !err) err = errno;
  fd_ = -1;
  if (!err && ::rename(path_.c_str(), target_.c_str()) != 0) err = errno;
  if (err) fail(target_, err);  // the destructor removes the temporary file
  path_.clear();
  // The rename itself survives a power cut only once the folder is synced.
  const fs::path folder = folderOf(target_);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail(folder, errno);
  const int syncErr = ::fsync(dir) != 0 ? errno : 0;
  ::close(dir);
  if (syncErr) fail(folder, syncErr);
}

void writeFileAtomically(const fs::path& target, std::string_view bytes) {
  AtomicFile file(target);
  file.write(bytes);
  file.commit();
}

}  // namespace hm
