/*
 * Routes a call to the matching mDNS function by its exact command name and returns that
 * function's answer unchanged.
 */
#include "main/commands.h"

#include "discovery/mdns_browse.h"

namespace hm {

bridge::Answer handleOwnCommand(const bridge::Call& call, bridge::Emitter& emitter) {
  if (call.command == "mdns_browse") return mdnsBrowse(call, emitter);
  if (call.command == "mdns_rescan") return mdnsRescan(call, emitter);
  if (call.command == "mdns_status") return mdnsStatus(call, emitter);
  if (call.command == "mdns_set_interfaces") return mdnsSetInterfaces(call, emitter);
  if (call.command == "mdns_query_address") return mdnsQueryAddress(call, emitter);
  // Names are compared case-sensitively, so "MDNS_BROWSE" ends here too, as a failed answer.
  return bridge::Answer::fail("command " + call.command + " not found");
}

}  // namespace hm
