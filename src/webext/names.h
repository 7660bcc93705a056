#pragma once
// The names the host's relay, the web-process extension and the page's
// library (ui/bridge/wire.ts) must spell alike. ui/bridge/names.test.ts fails
// when a name here, a literal in the relay or extension, or its counterpart in
// wire.ts drifts apart.
namespace hm::names {

// The isolated script world of the relay and the extension's functions, and
// the message handler registered in it.
inline constexpr const char* kWorld = "hm-bridge";
inline constexpr const char* kHandler = "hm";

// DOM events on the page's document (details are strings, except kBlock's).
inline constexpr const char* kCall = "hm-bridge-call";
inline constexpr const char* kReply = "hm-bridge-reply";
inline constexpr const char* kEvent = "hm-bridge-event";
inline constexpr const char* kPing = "hm-bridge-ping";
inline constexpr const char* kReady = "hm-bridge-ready";
inline constexpr const char* kBlockGetEvent = "hm-bridge-block-get";
inline constexpr const char* kBlockPutEvent = "hm-bridge-block-put";
inline constexpr const char* kBlock = "hm-bridge-block";

// Globals: the relay's event entry and the extension's functions (both in the
// isolated world), and where the page leaves bytes to send (its own world).
inline constexpr const char* kDeliver = "__hmDeliver";
inline constexpr const char* kBlocksApi = "__hmBlocks";
inline constexpr const char* kOutbox = "__hmBlockOut";
// The ready event's detail when the extension is there.
inline constexpr const char* kBlockRoute = "hm-blocks";

// User messages between the extension and the window.
inline constexpr const char* kBlockGet = "hm-block-get";
inline constexpr const char* kBlockPut = "hm-block-put";

}  // namespace hm::names
