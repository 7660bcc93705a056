#pragma once
#include <cstdint>

#include "uiserver/asset_table.h"
#include "uiserver/listeners.h"
#include "uiserver/ui_server.h"

namespace hm::uiserver {

// The UI's production build, packed at build time (generated source).
const AssetTable& embeddedUiAssets();

// Starts the process-wide UI server over the embedded files on listeners
// bound beforehand; returns at once. The server lives until the process ends.
UiServer& startEmbeddedUiServer(Listeners listeners);

}  // namespace hm::uiserver
