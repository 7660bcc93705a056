#pragma once
#include "bridge/api.h"

namespace hm {

// The program's own commands: mdns_browse, mdns_rescan, mdns_status,
// mdns_set_interfaces and mdns_query_address;
// any other name is refused.
bridge::Answer handleOwnCommand(const bridge::Call& call, bridge::Emitter& emitter);

}  // namespace hm
