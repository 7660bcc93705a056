#pragma once
// The built-in services' handlers, each in a file of its own; services.cpp
// registers them all.
#include <filesystem>
#include <string>

#include "bridge/args.h"
#include "bridge/blocks.h"
#include "services/services.h"

namespace hm::services {

Answer pathService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host);          // path_service.cpp
Answer fsService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host);            // fs_service.cpp
Answer appService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host);           // app_service.cpp
Answer windowService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host);        // window_service.cpp
Answer dialogService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host);        // dialog_service.cpp
Answer shellService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host);         // shell_service.cpp
Answer deviceViewService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host);    // device_view_service.cpp
void registerHttpService(Bridge& bridge, std::shared_ptr<HostContext> host);  // http.cpp
void registerWsService(Bridge& bridge, std::shared_ptr<HostContext> host);    // ws.cpp

// The whole of an open file, read at once (files.cpp).
std::string readWhole(const FileBlock& file, const std::filesystem::path& p);

}  // namespace hm::services
