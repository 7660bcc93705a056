#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace hm {

// Whether a TCP listener and a UDP socket can each be bound to the port on
// both the IPv6 and the IPv4 unspecified address.
bool portIsFree(uint16_t port);

// Picks the UI server's port: 10 random draws from 15000..24999, then 10
// ports picked by the operating system. The probe sockets are closed again.
// `draw` is the random source for the first phase (tests pass their own).
std::optional<uint16_t> findFreePort(const std::function<uint16_t()>& draw = {});

}  // namespace hm
