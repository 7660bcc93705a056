#pragma once
// The bridge's transport over WebKitGTK script messages. Only this file's
// implementation includes toolkit headers.
#include <memory>

#include "bridge/transport.h"
#include "shell/shell.h"

namespace hm::shell {

// Creates the transport and hooks it into every web view the shell creates
// from now on (call before the first window). The shell must outlive it.
std::shared_ptr<bridge::Transport> createWebKitBridgeTransport(Shell& shell);

// Names shared with the page-side library (ui/bridge/wire.ts).
inline constexpr const char* kBridgeWorld = "hm-bridge";
inline constexpr const char* kBridgeHandler = "hm";
// Big byte blocks travel beside the messages over this private URI scheme:
// GET <base><token> fetches a block the host parked for the page, POST <base>
// parks one and answers its token. Only the application's own top page may.
inline constexpr const char* kBlockScheme = "hm-bytes";
inline constexpr const char* kBlockBase = "hm-bytes://block/";

}  // namespace hm::shell
