#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "uiserver/listeners.h"

namespace hm {

// Whether a TCP listener and a UDP socket can each be bound to the port on
// both the IPv6 and the IPv4 unspecified address (IPv4 only on a kernel
// without IPv6).
bool portIsFree(uint16_t port);

// Picks the UI server's port and keeps it: 10 random draws from 15000..24999,
// then 10 ports picked by the operating system. A port counts when it passes
// portIsFree and the UI server's listeners can be bound on every loopback
// address at once; those listeners are handed back open, so nothing else can
// take the port (or its other loopback address) before the server serves.
// `draw` is the random source for the first phase (tests pass their own).
std::optional<uiserver::Listeners> reserveUiPort(const std::function<uint16_t()>& draw = {});

}  // namespace hm
