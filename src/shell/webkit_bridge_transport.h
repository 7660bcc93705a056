#pragma once
// The bridge's transport over WebKitGTK script messages. This header names
// no toolkit type, so src/main may include it.
#include <memory>
#include <string>

#include "bridge/transport.h"
#include "shell/shell.h"
#include "webext/names.h"

namespace hm::shell {

// Creates the transport and hooks it into every web view the shell creates
// from now on (call before the first window). The shell must outlive it.
std::shared_ptr<bridge::Transport> createWebKitBridgeTransport(Shell& shell);

// The web-process extension that carries big byte blocks: the shell hands its
// web context (WebKitWebContext*) here right after creating it, before any
// subprocess starts (later, the sandbox cannot be widened for it). It loads
// from webext/ beside the executable unless a test named another folder
// first; without it every block travels inside the messages.
void prepareWebExtension(void* webContext);
void setWebExtensionDir(const std::string& dir);

// Names shared with the extension and the page-side library (webext/names.h).
inline constexpr const char* kBridgeWorld = names::kWorld;
inline constexpr const char* kBridgeHandler = names::kHandler;
// Big byte blocks travel beside the messages through the web-process
// extension: its user messages to the window ask for a block the host parked
// for the page (parameter: the token; answer: {origin, size} and a pipe fed
// from a file, or a sealed memfd) or hand over one the page sends ({size, shared} and a memfd; answer:
// {token}). Any failure answers {error}. Only the application's own page may.
inline constexpr const char* kBlockGet = names::kBlockGet;
inline constexpr const char* kBlockPut = names::kBlockPut;
inline constexpr const char* kBlockRefused = "only the application's own page may exchange byte blocks with the host";

}  // namespace hm::shell
