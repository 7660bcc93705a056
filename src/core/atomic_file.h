#pragma once
// Replacing a file so that a crash or a power cut leaves either the old
// contents or the new ones, never a mix.
#include <filesystem>
#include <string_view>

namespace hm {

// A temporary file beside target that replaces it whole on commit(): synced,
// renamed over target, the folder synced. Failures throw std::runtime_error
// ("path: <path>: <reason>"); target is then as it was. Without a commit the
// temporary file is removed.
class AtomicFile {
 public:
  // A new file under a unique hidden name beside target.
  explicit AtomicFile(std::filesystem::path target);
  // The file at the fixed name part (beside target): whatever is left there
  // (an earlier write's remains, a link another program put there) is
  // removed first and never written through.
  AtomicFile(std::filesystem::path target, std::filesystem::path part);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Written through this descriptor only: the name could be swapped for a
  // link meanwhile.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  void write(std::string_view bytes);
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;  // empty once committed
  int fd_ = -1;
  bool private_ = false;  // made 0600 by mkostemp: given the usual mode on commit
};

// The whole of bytes through an AtomicFile with a unique name.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace hm
