#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace hm::user_dirs {

// Per-user folders named after the bundle identifier, following each
// platform's conventions. Empty when the home folder cannot be determined.
//   log:  macOS ~/Library/Logs/<id>;  Linux $XDG_STATE_HOME or ~/.local/state, then <id>
//   data: macOS ~/Library/Application Support/<id>;  Linux $XDG_DATA_HOME or ~/.local/share, then <id>
std::optional<std::filesystem::path> logDir(const std::string& bundleId);
std::optional<std::filesystem::path> dataDir(const std::string& bundleId);
//   config: macOS ~/Library/Application Support/<id>;  Linux $XDG_CONFIG_HOME or ~/.config, then <id>
std::optional<std::filesystem::path> configDir(const std::string& bundleId);

// The folder holding the running executable.
std::filesystem::path executableDir();

// The application's resource folder, the base folder "Resource" of the file
// services: the folder of the executable, which holds resources/ (with
// resources/firmware/) both in the build tree and when installed.
std::filesystem::path resourceDir();

}  // namespace hm::user_dirs
