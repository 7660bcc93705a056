#pragma once
// The file-system and HTTP scopes that limit the host services.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hm::services {

// Glob match of a whole path: letter case ignored, "*" and "?" never cross
// "/", "**" as a whole component spans components, and no wildcard matches a
// component that begins with "." (such components must be written literally).
bool globMatch(const std::string& pattern, const std::string& path);
// Escapes the characters glob matching treats specially.
std::string globEscape(const std::string& literal);

class FsScope {
 public:
  struct Snapshot {
    std::vector<std::string> allowedPaths;    // added while running (not the compiled-in patterns)
    std::vector<std::string> deniedPatterns;
  };
  using Listener = std::function<void(const Snapshot&)>;

  explicit FsScope(std::vector<std::string> allowedPatterns = {"**"});

  // The path as matched: canonical when it exists; else its longest existing
  // part canonical (links followed, a dangling one too) plus the rest.
  static std::filesystem::path resolve(const std::filesystem::path& p);
  bool admits(const std::filesystem::path& p) const;

  void allowPath(const std::filesystem::path& p);  // a file, or a folder and all below it
  // A folder and all below it, as a compiled-in pattern: not part of the
  // snapshot, so never persisted. Start-up allows the resource folder this
  // way, wherever the app is installed (a prefix with a hidden folder too).
  void allowFolder(const std::filesystem::path& p);
  void denyPattern(const std::string& pattern);
  Snapshot snapshot() const;
  void onChange(Listener l);

 private:
  void changed();
  mutable std::mutex mutex_;
  std::vector<std::string> allowed_;
  std::vector<std::string> denied_;
  Snapshot extra_;
  std::vector<Listener> listeners_;
};

class HttpScope {
 public:
  explicit HttpScope(std::vector<std::string> allowedUrls = {"http://*/"});
  // url in its normalised form.
  bool admits(const std::string& url) const;

 private:
  std::vector<std::string> patterns_;
};

}  // namespace hm::services
