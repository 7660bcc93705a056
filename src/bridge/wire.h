#pragma once
// Message texts on the transport. A text is one line of compact JSON, then,
// for each byte block it carries, a line feed and the block in Base64. In the
// JSON a block is {"$bytes": <index>}; inside the host it is {"$b64": "..."}.
// Big blocks thus never pass through the JSON reader or writer.
#include <string>

#include "bridge/api.h"

namespace hm::bridge {

// Throws CallError for a malformed text.
Json parseWireText(const std::string& text);
// Consumes value (its byte blocks are moved out).
std::string toWireText(Json value);

}  // namespace hm::bridge
