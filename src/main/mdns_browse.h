#pragma once
#include "bridge/api.h"

namespace hm {

// Browses for the maker's devices and emits MDNS_SCAN_ADD / MDNS_SCAN_REMOVE
// from the invoking window; answers only when the browse ends.
bridge::Answer mdnsBrowse(const bridge::Call& call, bridge::Emitter& emitter);

}  // namespace hm
