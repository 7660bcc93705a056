#include "main/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace hm {
namespace {

// Binds a socket of the given kind to the unspecified address of the family
// and closes it again. A kernel without IPv6 counts as free for IPv6: nothing
// can hold a port there.
bool canBind(int family, int type, uint16_t port, bool listen = false) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    int on = 1;
    // Probe the IPv6 address on its own; IPv4 is probed separately.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && (!listen || ::listen(fd, 1) == 0);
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
