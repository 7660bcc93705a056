#pragma once
#include "bridge/api.h"

namespace hm {

// The program's own commands: mdns_browse, mdns_rescan and mdns_status;
// any other name is refused.
bridge::Answer handleOwnCommand(const bridge::Call& call, bridge::Emitter& emitter);

}  // namespace hm
