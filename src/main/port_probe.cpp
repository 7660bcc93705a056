#include "main/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/socket_address.h"

namespace hm {
namespace {

// Binds a socket of the given kind to the unspecified address of the family
// and closes it again. A kernel without IPv6 counts as free for IPv6: nothing
// can hold a port there.
bool canBind(int family, int type, uint16_t port, bool listen = false) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
  const bool ok = core::bindFamily(fd, family, port, false) == 0 && (!listen || ::listen(fd, 1) == 0);
  ::close(fd);
  return ok;
}

bool udpFree(uint16_t port) {
  return canBind(AF_INET6, SOCK_DGRAM, port) && canBind(AF_INET, SOCK_DGRAM, port);
}

}  // namespace

bool portIsFree(uint16_t port) {
  return port != 0 && canBind(AF_INET6, SOCK_STREAM, port, true) && canBind(AF_INET, SOCK_STREAM, port, true) &&
         udpFree(port);
}

std::optional<uiserver::Listeners> reserveUiPort(const std::function<uint16_t()>& draw) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> dist(15000, 24999);
  for (int i = 0; i < 10; ++i) {
    const uint16_t p = draw ? draw() : static_cast<uint16_t>(dist(gen));
    if (!portIsFree(p)) continue;
    // Taken between the probe and here, or on one loopback address only
    // (an address of its own is not seen by the probe): next one.
    if (auto held = uiserver::Listeners::bind(p); !held.empty()) return held;
  }
  for (int i = 0; i < 10; ++i) {
    auto held = uiserver::Listeners::bind(0);
    if (!held.empty() && udpFree(held.port())) return held;
  }
  return std::nullopt;
}

}  // namespace hm
