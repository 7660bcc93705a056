#pragma once
// The kept update history: one SQLite database, one writer thread.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "services/context.h"

namespace hm::services {

// "hm:history|record|jobs|job|pending|context|reveal|clear" over the database at dbPath
// (created with its folder on first use).
void registerHistoryService(bridge::Bridge& bridge, std::shared_ptr<HostContext> host,
                            const std::filesystem::path& dbPath);

// Every kept update as CSV (a header of column names, then one line per update
// in the order written), read from the database at dbPath with a connection of
// its own; only the header when there is no history yet. Throws CallError.
std::string historyCsv(const std::filesystem::path& dbPath);

// One CSV field, safe whatever separator a spreadsheet reads it with (as the
// page's report writes them): a formula character at its start or after any
// separator gets an apostrophe, and a field holding a separator, a line break
// or a quote is quoted.
std::string csvField(std::string_view value);

// "file://" and the folder's path, percent-encoded, for the desktop's file manager.
std::string folderUri(const std::filesystem::path& folder);

inline constexpr const char* kHistoryFile = "update-history.sqlite";

}  // namespace hm::services
