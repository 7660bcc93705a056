#pragma once
// The kept update history: one SQLite database, one writer thread.
#include <filesystem>
#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "services/context.h"

namespace hm::services {

// "hm:history|record|jobs|job|pending|context|reveal|clear" over the database at dbPath
// (created with its folder on first use).
void registerHistoryService(bridge::Bridge& bridge, std::shared_ptr<HostContext> host,
                            const std::filesystem::path& dbPath);

// "file://" and the folder's path, percent-encoded, for the desktop's file manager.
std::string folderUri(const std::filesystem::path& folder);

inline constexpr const char* kHistoryFile = "update-history.sqlite";

}  // namespace hm::services
