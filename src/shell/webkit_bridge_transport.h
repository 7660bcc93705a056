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

}  // namespace hm::shell
