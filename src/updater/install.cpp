#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "logging/log.h"

extern char** environ;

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

void runTouch(const fs::path& path) {
  std::string p = path.string();
  char touch[] = "touch";
  char* argv[] = {touch, p.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "touch", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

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
                                         const fs::path& tempRoot) {
  std::error_code ec;
  // Resolved, so that no link above the bundle counts as a link inside the archive.
  const fs::path bundle = fs::weakly_canonical(bundlePathIn, ec);
  if (ec || bundle.empty() || bundle == bundle.root_path())
    return "cannot determine the bundle path " + bundlePathIn.string();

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

  // Backup: the installed bundle moves into a fresh folder. That folder sits
  // beside the bundle, on its file system, so the move is a rename and works
  // where the temporary area is another file system (a tmpfs /tmp); the
  // temporary area serves only when nothing can be created beside the bundle.
  fs::path tmpDir;
  {
    std::string beside = (bundle.parent_path() / ".heliomark-update-XXXXXX").string();
    std::string fallback = (tempRoot / "heliomark-update-XXXXXX").string();
    if (mkdtemp(beside.data())) {
      tmpDir = beside;
    } else {
      const std::string why = std::strerror(errno);
      log::debug("updater", "cannot create a backup folder beside {}: {}", bundle.string(), why);
      if (!mkdtemp(fallback.data()))
        return "cannot create a temporary folder beside " + bundle.string() + " (" + why + ") or in " +
               tempRoot.string() + " (" + std::strerror(errno) + ")";
      tmpDir = fallback;
    }
  }
  const fs::path backup = tmpDir / bundle.filename();
  if (::rename(bundle.c_str(), backup.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    fs::remove_all(tmpDir, ec);
    return "cannot move the installed bundle " + bundle.string() + " to " + tmpDir.string() + ": " + why;
  }
  log::debug("updater", "moved the installed bundle to {}", backup.string());

  std::vector<fs::path> extracted;
  try {
    if (!fs::create_directory(bundle, ec) || ec)
      throw InstallError("cannot create " + bundle.string() + ": " + ec.message());
    extracted.push_back(bundle);

    WriteArchive out(archive_write_disk_new(), archive_write_free);
    // No owners, no set-user-ID bits; nothing through links, no "..".
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    size_t contents = 0;
    for (; r != ARCHIVE_EOF; r = archive_read_next_header(in.get(), &entry)) {
      if (r < ARCHIVE_WARN) throw InstallError(archiveError(in.get(), "cannot read the update archive"));
      const char* name = archive_entry_pathname(entry);
      const fs::path rel = relativeInBundle(name ? name : "");
      const auto type = archive_entry_filetype(entry);
      const char* hardlink = archive_entry_hardlink(entry);
      if (rel.empty()) {
        if (type == AE_IFDIR) continue;  // the bundle folder itself
        throw InstallError(std::string("cannot extract ") + name + " as the bundle itself");
      }
      if (hardlink) {
        fs::path target = relativeInBundle(hardlink);
        if (target.empty()) throw InstallError(std::string("cannot extract link to the bundle itself: ") + name);
        archive_entry_set_hardlink(entry, (bundle / target).c_str());
      } else if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        checkSymlink(rel, target ? target : "");
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        throw InstallError(std::string("cannot extract special file ") + name);
      }
      const fs::path dest = bundle / rel;
      archive_entry_set_pathname(entry, dest.c_str());
      if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
        throw InstallError(diskError(out.get(), "cannot extract " + rel.string()));
      extracted.push_back(dest);
      if (archive_entry_size(entry) > 0) copyData(in.get(), out.get(), rel);
      if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
        throw InstallError(diskError(out.get(), "cannot extract " + rel.string()));
      ++contents;
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
      throw InstallError(diskError(out.get(), "cannot finish the extraction"));
    if (contents == 0) throw InstallError("the update archive holds no files");
  } catch (const std::exception& e) {
    // Everything at the bundle path came from the archive: remove it whole
    // (the remembered paths lie below it) and put the backup back.
    log::debug("updater", "extraction failed after {} paths, rolling back", extracted.size());
    forceRemoveAll(bundle, ec);
    if (::rename(backup.c_str(), bundle.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      log::error("updater", "cannot restore the previous bundle from {}: {}", backup.string(), why);
      return std::string(e.what()) + " (the previous version could not be put back: " + why + "; it is kept at " +
             backup.string() + ")";
    }
    fs::remove_all(tmpDir, ec);
    return std::string(e.what());
  }

  runTouch(bundle);
  forceRemoveAll(tmpDir, ec);
  if (ec) log::warn("updater", "cannot delete the backup folder {}: {}", tmpDir.string(), ec.message());
  return std::nullopt;
}

}  // namespace hm::updater
