#pragma once
// Replacing the installed bundle with a downloaded gzip/tar archive.
#include <filesystem>
#include <functional>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace hm::updater {

// The folder of the running executable.
std::filesystem::path runningExecutableDir();

// The bundle for an executable's folder: the folder itself, or the bundle two
// levels above ".../Contents/MacOS".
std::filesystem::path bundlePathFor(const std::filesystem::path& exeDir);

// remove_all, also when an archive made a folder read-only: the rollback must
// be able to clear the bundle path whatever the archive held.
void forceRemoveAll(const std::filesystem::path& root, std::error_code& ec);

// Test points inside an install; empty in the application.
struct InstallHooks {
  std::function<void(size_t entries)> afterEntry;  // after each extracted entry
  std::function<void()> beforeSwap;                // the new version is complete beside the bundle
  std::function<void()> afterSwap;                 // in place, not yet committed
};

// Extracts the archive (first path component dropped) completely into a
// work folder beside the bundle, then exchanges it with the installed bundle
// in one step and deletes the previous version. A marker in the work folder
// records the install until it has committed. On failure the installed
// bundle is untouched. nullopt on success, else the failure text.
std::optional<std::string> installBundle(std::string_view archive, const std::filesystem::path& bundlePath,
                                         const InstallHooks& hooks = {});

// At start-up, before the bundle is used: finds installs of this bundle
// that a killed process left behind, puts the previous version back where
// one had already been replaced, and removes the work folders.
struct Restored {
  std::vector<std::string> log;  // one text per thing done
  bool bundleReplaced = false;   // the running executable is no longer the installed one
};
Restored restoreInterruptedInstall(const std::filesystem::path& bundlePath);

}  // namespace hm::updater
