/*
 * Checks portIsFree and findFreePort against sockets really bound on this machine. A Held made
 * with port 0 lets the kernel choose, port() reads the choice back, and the tests hand that number
 * to the probe directly or through a draw callback. The Held has to stay in scope while the probe
 * runs, since its destructor gives the port back.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/port_probe.h"

namespace hm {
namespace {

// Holds a socket bound to the IPv4 unspecified address until destroyed.
struct Held {
  int fd = -1;
  Held(int type, uint16_t port) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << port;
    // A datagram socket has no listening state; the bind alone holds its port.
    if (type == SOCK_STREAM) ::listen(fd, 1);
  }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  ~Held() { ::close(fd); }
};

TEST(PortProbe, SkipsPortsHeldByTcpOrUdp) {
  Held tcp(SOCK_STREAM, 0);
  Held udp(SOCK_DGRAM, 0);
  EXPECT_FALSE(portIsFree(tcp.port()));
  EXPECT_FALSE(portIsFree(udp.port()));

  // The draws offer only taken ports, then a free one.
  uint16_t freePort = 0;
  for (uint16_t p = 15000; p < 25000 && !freePort; ++p)
    if (p != tcp.port() && p != udp.port() && portIsFree(p)) freePort = p;
  ASSERT_NE(freePort, 0);
  const uint16_t sequence[] = {tcp.port(), udp.port(), freePort};
  int i = 0;
  // The index stops at 2, so an extra draw would repeat freePort instead of reading past the
  // array, and i would still show it.
  EXPECT_EQ(findFreePort([&] { return sequence[std::min(i++, 2)]; }), freePort);
  EXPECT_EQ(i, 3);
}

TEST(PortProbe, FallsBackToOperatingSystemPicks) {
  Held tcp(SOCK_STREAM, 0);
  int draws = 0;
  const auto port = findFreePort([&] {
    ++draws;
    return tcp.port();
  });
  EXPECT_EQ(draws, 10);
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, tcp.port());
  EXPECT_TRUE(portIsFree(*port));  // released again after the probe
}

}  // namespace
}  // namespace hm
