#include "uiserver/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/socket_address.h"

namespace hm::uiserver {
namespace {

enum class Outcome { Bound, Absent, Failed };

// Binds a listener on the loopback address of the family. Absent: the
// kernel has no such address (no IPv6 at all, or ::1 switched off), so no
// one can listen there and a web view cannot connect there either.
Outcome bindOne(int family, std::uint16_t& port, int& fdOut, std::string& error) {
  const char* name = family == AF_INET6 ? "::1" : "127.0.0.1";
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) return Outcome::Absent;
    error = std::string(name) + ": " + std::strerror(errno);
    return Outcome::Failed;
  }
  // SO_REUSEADDR only: SO_REUSEPORT would let another program share the port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Accepted connections inherit it: the header and the body of an answer
  // go out in separate writes, and Nagle's algorithm would hold the body
  // back until the client's delayed acknowledgement (40 ms per request).
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (core::bindFamily(fd, family, port, true) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    if (family == AF_INET6 && err == EADDRNOTAVAIL) return Outcome::Absent;
    error = std::string(name) + " port " + std::to_string(port) + ": " + std::strerror(err);
    return Outcome::Failed;
  }
  if (port == 0) {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  fdOut = fd;
  return Outcome::Bound;
}

}  // namespace

Listeners::~Listeners() { reset(); }

Listeners::Listeners(Listeners&& o) noexcept
    : port_(std::exchange(o.port_, 0)), fds_(std::move(o.fds_)), addresses_(std::move(o.addresses_)) {
  o.fds_.clear();
  o.addresses_.clear();
}

Listeners& Listeners::operator=(Listeners&& o) noexcept {
  if (this != &o) {
    reset();
    port_ = std::exchange(o.port_, 0);
    fds_ = std::move(o.fds_);
    addresses_ = std::move(o.addresses_);
    o.fds_.clear();
    o.addresses_.clear();
  }
  return *this;
}

void Listeners::reset() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  addresses_.clear();
  port_ = 0;
}

std::vector<int> Listeners::release() {
  std::vector<int> out = std::move(fds_);
  fds_.clear();
  addresses_.clear();
  return out;
}

Listeners Listeners::bind(std::uint16_t port, std::string* error) {
  Listeners out;
  std::string why;
  // ::1 first: with port 0 the system picks there, and 127.0.0.1 must then
  // take the same port.
  for (int family : {AF_INET6, AF_INET}) {
    int fd = -1;
    switch (bindOne(family, port, fd, why)) {
      case Outcome::Bound:
        out.fds_.push_back(fd);
        out.addresses_.push_back(family == AF_INET6 ? "::1" : "127.0.0.1");
        break;
      case Outcome::Absent:
        break;
      case Outcome::Failed:
        if (error) *error = why;
        return Listeners();  // closes what was bound
    }
  }
  out.port_ = port;
  return out;
}

}  // namespace hm::uiserver
