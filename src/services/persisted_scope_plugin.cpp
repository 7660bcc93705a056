// The persisted file-system scope: paths allowed and patterns denied, kept
// in .persisted-scope in the data folder. A file found there is honoured.
// Nothing in this app changes the scope once it runs, so the file is only
// ever rewritten with what was read from it; the change hook stays for a
// scope change to come.
#include <fstream>

#include "core/atomic_file.h"
#include "logging/log.h"
#include "services/services.h"

namespace hm::services {
namespace fs = std::filesystem;

namespace {

void writeScopeFile(const fs::path& file, const FsScope::Snapshot& s) {
  const Json j{{"allowedPaths", s.allowedPaths}, {"deniedPatterns", s.deniedPatterns}};
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  try {
    writeFileAtomically(file, j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  } catch (const std::exception& e) {
    log::warn("bridge", "cannot write {}: {}", file.string(), e.what());
  }
}

}  // namespace

void registerPersistedScopePlugin(Bridge& bridge, std::shared_ptr<HostContext> host, const fs::path& dataDir) {
  FsScope& scope = host->fsScope;
  const fs::path file = dataDir / kPersistedScopeFile;
  const std::string denied = globEscape(file.string());
  scope.denyPattern(denied);

  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    Json j = Json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      // leave it for inspection rather than overwrite what we cannot read
      log::warn("bridge", "ignoring unreadable {}", file.string());
    } else {
      for (const auto& p : j.value("allowedPaths", Json::array()))
        if (p.is_string()) scope.allowPath(p.get<std::string>());
      for (const auto& d : j.value("deniedPatterns", Json::array()))
        if (d.is_string() && d.get<std::string>() != denied) scope.denyPattern(d.get<std::string>());
      writeScopeFile(file, scope.snapshot());
    }
  }
  scope.onChange([file](const FsScope::Snapshot& s) { writeScopeFile(file, s); });
  bridge.registerPlugin("persisted-scope", [](const std::string& cmd, const Call&, Bridge&) {
    return Answer::fail("command " + cmd + " not found");
  });
}

}  // namespace hm::services
