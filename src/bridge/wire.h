#pragma once
// Message texts on the transport. A text is one line of compact JSON, then,
// for each byte block it carries, a line feed and the block: in Base64, or,
// for a big block the transport carries beside the text, "@" and the token it
// is parked under. In the JSON a block is {"$bytes": <index>}, and that is the
// only key beginning with "$" that the wire form has of its own: every object
// key of the data that begins with "$" is sent with one more "$" in front and
// loses it again on arrival, so no key or value a device controls can pass for
// a block. Inside the host bytes are JSON binary values (bytesToJson), which no
// JSON text can produce. Big blocks thus never pass through the JSON reader or
// writer.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/api.h"
#include "bridge/args.h"

namespace hm::bridge {

// Blocks above this size are parked when the transport can carry them beside
// the text; smaller ones cost less inline.
inline constexpr size_t kBlockInlineMax = size_t(64) << 10;

// Parks bytes (moving them out) and gives the token; nullopt keeps them inline.
using BlockPark = std::function<std::optional<std::string>(std::string& bytes)>;
// The bytes parked under a token; throws CallError when there are none.
using BlockTake = std::function<SharedBytes(const std::string& token)>;

// The parked blocks a text names, taken at once (index by block line; lines
// that are inline stay null). Throws CallError for a token without bytes.
using TakenBlocks = std::vector<SharedBytes>;
// Keeps bytes that a parsed value refers to (see pinBytes) alive.
using BytePins = std::vector<std::shared_ptr<void>>;
TakenBlocks takeParkedBlocks(const std::string& text, const BlockTake& take);

// Throws CallError for a malformed text, or a block reference without take.
Json parseWireText(const std::string& text, const BlockTake& take = {});
// The same with the parked blocks already taken (takeParkedBlocks). With pins,
// a parked block becomes a reference to its bytes, without a copy (pinBytes);
// they stay readable while pins lives.
Json parseWireText(const std::string& text, TakenBlocks taken, BytePins* pins = nullptr);
// A block already parked for the page (an open file, see Bridge::fileBytes):
// the writer sends its token as the block line. No JSON text produces it.
Json parkedBlockRef(const std::string& token);
// Consumes value (its byte blocks are moved out).
std::string toWireText(Json value, const BlockPark& park = {});

}  // namespace hm::bridge
