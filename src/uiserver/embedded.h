#pragma once
#include <cstdint>

#include "uiserver/asset_table.h"

namespace hm::uiserver {

// The UI's production build, packed at build time (generated source).
const AssetTable& embeddedUiAssets();

// Starts the process-wide UI server over the embedded files; returns at once.
// The server lives until the process ends.
void startEmbeddedUiServer(std::uint16_t port);

}  // namespace hm::uiserver
