#pragma once
// Message texts on the transport. A text is one line of compact JSON, then,
// for each byte block it carries, a line feed and the block: in Base64, or,
// for a big block the transport carries beside the text, "@" and the token it
// is parked under. In the JSON a block is {"$bytes": <index>}. Inside the host
// bytes are {"$raw": "<the bytes>"} (services build them with bytesToJson) or,
// as a page sent them inline, {"$b64": "..."}. Big blocks thus never pass
// through the JSON reader or writer.
#include <functional>
#include <optional>
#include <string>

#include "bridge/api.h"

namespace hm::bridge {

// Blocks above this size are parked when the transport can carry them beside
// the text; smaller ones cost less inline.
inline constexpr size_t kBlockInlineMax = size_t(64) << 10;

// Parks bytes (moving them out) and gives the token; nullopt keeps them inline.
using BlockPark = std::function<std::optional<std::string>(std::string& bytes)>;
// The bytes parked under a token; throws CallError when there are none.
using BlockTake = std::function<std::string(const std::string& token)>;

// Throws CallError for a malformed text, or a block reference without take.
Json parseWireText(const std::string& text, const BlockTake& take = {});
// Consumes value (its byte blocks are moved out).
std::string toWireText(Json value, const BlockPark& park = {});

}  // namespace hm::bridge
