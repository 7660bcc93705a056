/*
 * Works out per-user and program folders from environment variables, the password database and the
 * running process. The functions only compose paths: nothing here creates a folder or checks that
 * it exists. On Linux the three per-user functions go through xdg, which falls back on home; on
 * macOS they start from home.
 */
#include "core/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace hm::user_dirs {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> home() {
  // An empty HOME counts as unset, and the password entry of the real user id is tried next.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg(const char* var, const char* fallback) {
  // A relative or empty value is passed over for the fallback under home.
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  auto h = home();
  if (!h) return std::nullopt;
  return *h / fallback;
}

}  // namespace

std::optional<fs::path> logDir(const std::string& bundleId) {
#ifdef __APPLE__
  auto h = home();
  if (!h) return std::nullopt;
  return *h / "Library/Logs" / bundleId;
#else
  auto base = xdg("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / bundleId;
#endif
}

std::optional<fs::path> dataDir(const std::string& bundleId) {
#ifdef __APPLE__
  auto h = home();
  if (!h) return std::nullopt;
  return *h / "Library/Application Support" / bundleId;
#else
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / bundleId;
#endif
}

std::optional<fs::path> configDir(const std::string& bundleId) {
#ifdef __APPLE__
  return dataDir(bundleId);
#else
  auto base = xdg("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / bundleId;
#endif
}

fs::path executableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc link, the working directory stands in.
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path resourceDir() { return executableDir(); }

}  // namespace hm::user_dirs
