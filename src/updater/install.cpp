#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "logging/log.h"

namespace hm::updater {
namespace fs = std::filesystem;
namespace {

struct InstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The entry's path below the bundle: first component dropped, "." and empty
// components removed. Refuses what could land outside the bundle.
fs::path relativeInBundle(const std::string& archivePath) {
  if (archivePath.empty()) throw InstallError("archive entry without a path");
  if (archivePath.front() == '/') throw InstallError("cannot extract absolute path " + archivePath);
  std::vector<std::string> parts;
  bool first = true;
  for (auto& c : split(archivePath)) {
    if (c == "..") throw InstallError("cannot extract path with parent dir component");
    // A leading "./" counts as a component of its own, as the first one.
    if (c.empty() || (c == "." && !first)) continue;
    parts.push_back(c);
    first = false;
  }
  fs::path rel;
  for (size_t i = 1; i < parts.size(); ++i) rel /= parts[i];
  return rel;
}

// A symbolic link may point only inside the bundle: a relative target whose
// ".." components all come first and do not climb above the bundle.
void checkSymlink(const fs::path& rel, const std::string& target) {
  const std::string refusal = "cannot extract link pointing outside the bundle: " + rel.string() + " -> " + target;
  if (target.empty() || target.front() == '/') throw InstallError(refusal);
  long depth = 0;
  for (auto it = rel.begin(); it != rel.end(); ++it) ++depth;
  depth -= 1;  // the link's own folder
  bool leading = true;
  for (auto& c : split(target)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!leading || --depth < 0) throw InstallError(refusal);
    } else {
      leading = false;
    }
  }
}

std::string archiveError(archive* a, const std::string& what) {
  const char* e = archive_error_string(a);
  return what + ": " + (e ? e : "unknown archive error");
}

// A failure of the disk side, with the system's reason: "Write failed" alone
// does not tell a full disk from a read-only one.
std::string diskError(archive* a, const std::string& what) {
  std::string text = archiveError(a, what);
  if (const int no = archive_errno(a); no > 0) {
    const std::string why = std::strerror(no);
    if (text.find(why) == std::string::npos) text += " (" + why + ")";
  }
  return text;
}

void copyData(archive* in, archive* out, const fs::path& rel) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  while (true) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_OK) throw InstallError(archiveError(in, "cannot read the update archive"));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK)
      throw InstallError(diskError(out, "cannot write the update's file " + rel.string()));
  }
}


// The marker in the work folder says an install has not committed yet: the
// bundle's file name, then the device and inode of the previous bundle's
// folder, so that a later start finds that folder wherever the install left it.
constexpr const char* kMarker = "in-progress";
constexpr const char* kWorkPrefix = ".heliomark-update-";

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Atomic exchange of two paths; false when the file system cannot do it.
bool exchange(const fs::path& a, const fs::path& b, int& error) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  error = errno;
  return false;
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// A hard link may only name a regular file already extracted, reached
// through real folders: a second name for a symbolic link would carry its
// relative target to a place where it leads out of the bundle.
void checkHardLinkTarget(const fs::path& root, const fs::path& target, const std::string& name) {
  fs::path at = root;
  auto it = target.begin();
  for (; it != target.end(); ++it) {
    at /= *it;
    struct stat st;
    const bool last = std::next(it) == target.end();
    if (lstat(at.c_str(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)))
      throw InstallError("cannot extract hard link " + name + ": " + target.string() +
                         " is not a regular file of the update");
  }
}

// Extracts the whole archive (first component dropped) into root, which
// exists and is empty. Throws InstallError.
void extractInto(archive* in, int r, archive_entry* entry, const fs::path& root, const InstallHooks& hooks) {
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  // No owners, no set-user-ID bits; nothing through links, no "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  size_t contents = 0;
  for (; r != ARCHIVE_EOF; r = archive_read_next_header(in, &entry)) {
    if (r < ARCHIVE_WARN) throw InstallError(archiveError(in, "cannot read the update archive"));
    const char* name = archive_entry_pathname(entry);
    const fs::path rel = relativeInBundle(name ? name : "");
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (rel.empty()) {
      if (type == AE_IFDIR && !hardlink) continue;  // the bundle folder itself
      throw InstallError(std::string("cannot extract ") + name + " as the bundle itself");
    }
    if (hardlink) {
      fs::path target = relativeInBundle(hardlink);
      if (target.empty()) throw InstallError(std::string("cannot extract link to the bundle itself: ") + name);
      checkHardLinkTarget(root, target, name);
      archive_entry_set_hardlink(entry, (root / target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      checkSymlink(rel, target ? target : "");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw InstallError(std::string("cannot extract special file ") + name);
    }
    const fs::path dest = root / rel;
    archive_entry_set_pathname(entry, dest.c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      throw InstallError(diskError(out.get(), "cannot extract " + rel.string()));
    if (archive_entry_size(entry) > 0) copyData(in, out.get(), rel);
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      throw InstallError(diskError(out.get(), "cannot extract " + rel.string()));
    ++contents;
    if (hooks.afterEntry) hooks.afterEntry(contents);
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    throw InstallError(diskError(out.get(), "cannot finish the extraction"));
  if (contents == 0) throw InstallError("the update archive holds no files");
}

std::string readAll(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

}  // namespace

// remove_all, also when an archive made a folder read-only: the rollback must
// be able to clear the bundle path whatever the archive held.
void forceRemoveAll(const fs::path& root, std::error_code& ec) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(root, ignored))) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(root, ec);
}

fs::path runningExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

fs::path bundlePathFor(const fs::path& exeDir) {
  if (exeDir.string().find("Contents/MacOS") != std::string::npos) return exeDir.parent_path().parent_path();
  return exeDir;
}

std::optional<std::string> installBundle(std::string_view data, const fs::path& bundlePathIn,
                                         const InstallHooks& hooks) {
  std::error_code ec;
  // Resolved, so that no link above the bundle counts as a link inside the archive.
  const fs::path bundle = fs::weakly_canonical(bundlePathIn, ec);
  if (ec || bundle.empty() || bundle == bundle.root_path() || !bundle.has_filename())
    return "cannot determine the bundle path " + bundlePathIn.string();
  const auto previous = identityOf(bundle);
  if (!previous) return "the installed bundle " + bundle.string() + " is not a folder";

  ReadArchive in(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
    return archiveError(in.get(), "cannot open the update archive");
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(in.get(), &entry);
  bool gzip = false;
  for (int i = 0; i < archive_filter_count(in.get()); ++i) gzip |= archive_filter_code(in.get(), i) == ARCHIVE_FILTER_GZIP;
  if (r == ARCHIVE_EOF) return std::string("the update archive is empty");
  if (r < ARCHIVE_WARN || !gzip)
    return archiveError(in.get(), "the update is not a gzip-compressed tar archive");

  // Everything happens in a work folder beside the bundle, on its file
  // system (never in the temporary area): the new version is extracted
  // there completely and only then exchanged with the installed bundle in
  // one step. The bundle path always holds a whole version.
  std::string workName = (bundle.parent_path() / (std::string(kWorkPrefix) + "XXXXXX")).string();
  if (!mkdtemp(workName.data()))
    return "cannot create a work folder beside " + bundle.string() + ": " + std::strerror(errno);
  const fs::path work = workName;
  auto discard = [&] {
    std::error_code ignored;
    forceRemoveAll(work, ignored);
  };

  // The marker is written (and held locked, so that another start leaves
  // this install alone) before anything else happens.
  const fs::path marker = work / kMarker;
  const int markerFd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (markerFd < 0) {
    const std::string why = std::strerror(errno);
    discard();
    return "cannot write the update marker in " + work.string() + ": " + why;
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeMarker{markerFd};
  ::flock(markerFd, LOCK_EX);
  const std::string markerText = bundle.filename().string() + "\n" + std::to_string(previous->dev) + " " +
                                 std::to_string(previous->ino) + "\n";
  if (::write(markerFd, markerText.data(), markerText.size()) != ssize_t(markerText.size()) || ::fsync(markerFd) != 0) {
    const std::string why = std::strerror(errno);
    discard();
    return "cannot write the update marker in " + work.string() + ": " + why;
  }

  const fs::path staged = work / bundle.filename();
  try {
    struct stat st;
    ::stat(bundle.c_str(), &st);
    if (::mkdir(staged.c_str(), st.st_mode & 07777) != 0)
      throw InstallError("cannot create " + staged.string() + ": " + std::strerror(errno));
    extractInto(in.get(), r, entry, staged, hooks);
    // The new files reach the disk before the name points at them.
    if (int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
  } catch (const std::exception& e) {
    log::debug("updater", "extraction failed, the installed bundle was not touched");
    discard();
    return std::string(e.what());
  }
  if (hooks.beforeSwap) hooks.beforeSwap();

  int error = 0;
  if (!exchange(staged, bundle, error)) {
    if (!unsupported(error)) {
      discard();
      return "cannot put the new version in place at " + bundle.string() + ": " + std::strerror(error);
    }
    // No atomic exchange here: two renames, which the marker covers.
    const fs::path backup = work / "previous";
    if (::rename(bundle.c_str(), backup.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      discard();
      return "cannot move the installed bundle " + bundle.string() + " to " + work.string() + ": " + why;
    }
    if (::rename(staged.c_str(), bundle.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      if (::rename(backup.c_str(), bundle.c_str()) != 0) {
        log::error("updater", "cannot restore the previous bundle from {}: {}", backup.string(), std::strerror(errno));
        return "cannot put the new version in place at " + bundle.string() + ": " + why +
               " (the previous version is kept at " + backup.string() + ")";
      }
      discard();
      return "cannot put the new version in place at " + bundle.string() + ": " + why;
    }
  }
  if (hooks.afterSwap) hooks.afterSwap();
  // Committed: the marker goes first, then the previous version.
  ::unlink(marker.c_str());
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  forceRemoveAll(work, ec);
  if (ec) log::warn("updater", "cannot delete the work folder {}: {}", work.string(), ec.message());
  return std::nullopt;
}

Restored restoreInterruptedInstall(const fs::path& bundlePathIn) {
  Restored result;
  std::vector<std::string>& done = result.log;
  std::error_code ec;
  const fs::path bundle = fs::weakly_canonical(bundlePathIn, ec);
  if (ec || bundle.empty() || !bundle.has_filename()) return result;
  const fs::path parent = bundle.parent_path();
  std::vector<fs::path> works;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kWorkPrefix, 0) == 0 && it->is_directory(ec) && !it->is_symlink(ec)) works.push_back(it->path());
  }
  for (const fs::path& work : works) {
    const fs::path marker = work / kMarker;
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // No marker: an install that committed (or never started) left its
      // work folder; the bundle path holds a whole version.
      std::error_code any;
      if (fs::exists(work / bundle.filename(), any) || fs::exists(work / "previous", any) || fs::is_empty(work, any)) {
        forceRemoveAll(work, any);
        done.push_back("removed the work folder " + work.string() + " of an earlier update");
      }
      continue;
    }
    struct CloseFd {
      int fd;
      ~CloseFd() { ::close(fd); }
    } closeMarker{fd};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // an install running in another process
    std::istringstream text(readAll(fd));
    std::string name;
    Identity previous;
    unsigned long long dev = 0, ino = 0;
    if (!std::getline(text, name) || name != bundle.filename().string()) continue;  // another bundle's
    if (!(text >> dev >> ino)) continue;
    previous = {dev_t(dev), ino_t(ino)};

    std::error_code any;
    if (identityOf(bundle) == previous) {
      // Stopped before the new version was put in place: the bundle is whole.
      forceRemoveAll(work, any);
      done.push_back("an interrupted update of " + bundle.string() + " was discarded; the installed version is unchanged");
      continue;
    }
    fs::path old;
    for (const fs::path& p : {work / bundle.filename(), work / "previous"})
      if (identityOf(p) == previous) old = p;
    if (old.empty()) {
      log::warn("updater", "the previous version for the interrupted update in {} is missing", work.string());
      continue;
    }
    int error = 0;
    if (identityOf(bundle) && exchange(old, bundle, error)) {
      // old now names the interrupted version.
    } else {
      forceRemoveAll(bundle, any);
      if (::rename(old.c_str(), bundle.c_str()) != 0) {
        done.push_back("cannot restore the previous version of " + bundle.string() + " from " + old.string() + ": " +
                       std::strerror(errno));
        continue;
      }
    }
    forceRemoveAll(work, any);
    result.bundleReplaced = true;
    done.push_back("restored the previous version of " + bundle.string() + " after an interrupted update");
  }
  return result;
}

}  // namespace hm::updater
