#include "main/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace hm {
namespace {

// Binds a socket of the given kind to the unspecified address of the family;
// returns the bound port (0 on failure). Closes the socket again.
uint16_t tryBind(int family, int type, uint16_t port, bool listen = false) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  uint16_t bound = 0;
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && (!listen || ::listen(fd, 1) == 0)) {
    socklen_t l = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l) == 0)
      bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ::close(fd);
  return bound;
}

bool udpFree(uint16_t port) {
  return tryBind(AF_INET6, SOCK_DGRAM, port) == port && tryBind(AF_INET, SOCK_DGRAM, port) == port;
}

}  // namespace

bool portIsFree(uint16_t port) {
  return port != 0 && tryBind(AF_INET6, SOCK_STREAM, port, true) == port &&
         tryBind(AF_INET, SOCK_STREAM, port, true) == port && udpFree(port);
}

std::optional<uint16_t> findFreePort(const std::function<uint16_t()>& draw) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> dist(15000, 24999);
  for (int i = 0; i < 10; ++i) {
    const uint16_t p = draw ? draw() : static_cast<uint16_t>(dist(gen));
    if (portIsFree(p)) return p;
  }
  for (int i = 0; i < 10; ++i) {
    uint16_t p = tryBind(AF_INET6, SOCK_STREAM, 0, true);
    if (!p) p = tryBind(AF_INET, SOCK_STREAM, 0, true);
    if (p && udpFree(p)) return p;
  }
  return std::nullopt;
}

}  // namespace hm
