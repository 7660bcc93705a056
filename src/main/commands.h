#pragma once
#include "bridge/api.h"

namespace hm {

// The program's own commands: only mdns_browse; any other name is refused.
bridge::Answer handleOwnCommand(const bridge::Call& call, bridge::Emitter& emitter);

}  // namespace hm
