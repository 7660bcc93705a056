#pragma once
// Replacing the installed bundle with a downloaded gzip/tar archive.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hm::updater {

// The folder of the running executable.
std::filesystem::path runningExecutableDir();

// The bundle for an executable's folder: the folder itself, or the bundle two
// levels above ".../Contents/MacOS".
std::filesystem::path bundlePathFor(const std::filesystem::path& exeDir);

// Moves the bundle into a fresh hidden folder beside it as a backup (below
// tempRoot only when none can be made there), extracts the archive (first
// path component dropped) at the bundle path, and on any failure puts the
// backup back. The backup folder is deleted at the end either way.
// nullopt on success, else the failure text.
std::optional<std::string> installBundle(std::string_view archive, const std::filesystem::path& bundlePath,
                                         const std::filesystem::path& tempRoot);

}  // namespace hm::updater
