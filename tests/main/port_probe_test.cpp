/*
 * Tests the port probe and reserveUiPort, which returns a port together with the sockets that hold
 * it. Held objects occupy ports on the wildcard or a loopback address, and a draw callback offers
 * those ports so that the reservation has to pass over them. The result is then checked for its
 * port, its addresses and for staying taken until it is reset. The last test repeats the
 * reservation in a child process where IPv6 sockets cannot be created.
 */
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/port_probe.h"

namespace hm {
namespace {

// Holds a socket bound to the port on one address until destroyed.
struct Held {
  int fd = -1;
  Held(int type, uint16_t port, int family = AF_INET, bool loopback = false) {
    fd = ::socket(family, type, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int ok;
    // IPV6_V6ONLY has to be set before bind; it keeps an IPv6 socket from claiming the same port
    // for IPv4 as well.
    if (family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (ok != 0) ADD_FAILURE() << "bind " << port;
    if (type == SOCK_STREAM) ::listen(fd, 1);
  }
  uint16_t port() const {
    // sockaddr_storage has room for either family, and ss_family tells which layout getsockname
    // filled in.
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Held() { ::close(fd); }
};

// Creating the socket is not enough: a kernel may offer IPv6 while no ::1 address is configured,
// so a bind to it is tried too.
bool ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returns 0 when no port from 15000 to 24999 qualifies; the caller has to check for that.
uint16_t someFreePort(std::initializer_list<uint16_t> besides) {
  for (uint16_t p = 15000; p < 25000; ++p) {
    if (std::find(besides.begin(), besides.end(), p) == besides.end() && portIsFree(p)) return p;
  }
  return 0;
}

TEST(PortProbe, SkipsPortsTakenAnywhereAndKeepsThePortItPicks) {
  Held tcp(SOCK_STREAM, 0);
  Held udp(SOCK_DGRAM, 0);
  EXPECT_FALSE(portIsFree(tcp.port()));
  EXPECT_FALSE(portIsFree(udp.port()));

  // Another program on one loopback address only: the web view could reach
  // it for "localhost", so the port is skipped.
  std::vector<std::unique_ptr<Held>> squatters;
  squatters.push_back(std::make_unique<Held>(SOCK_STREAM, 0, AF_INET, true));
  if (ipv6Loopback()) squatters.push_back(std::make_unique<Held>(SOCK_STREAM, 0, AF_INET6, true));

  std::vector<uint16_t> sequence{tcp.port(), udp.port()};
  for (auto& s : squatters) sequence.push_back(s->port());
  const uint16_t freePort = someFreePort({tcp.port(), udp.port()});
  ASSERT_NE(freePort, 0);
  sequence.push_back(freePort);
  size_t i = 0;
  auto held = reserveUiPort([&] { return sequence[std::min(i++, sequence.size() - 1)]; });
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->port(), freePort);
  // Each taken port cost exactly one draw: five draws in all with IPv6 loopback (tcp, udp, two
  // squatters, the free port), four without.
  EXPECT_EQ(i, sequence.size());

  // Held on every loopback address until the server takes the sockets over.
  const std::vector<std::string> want =
      ipv6Loopback() ? std::vector<std::string>{"::1", "127.0.0.1"} : std::vector<std::string>{"127.0.0.1"};
  EXPECT_EQ(held->addresses(), want);
  EXPECT_FALSE(portIsFree(freePort));
  // A second bind on the reserved port gets no sockets, which shows that the reservation itself
  // holds it; reset() then closes them and the port is free again.
  EXPECT_TRUE(uiserver::Listeners::bind(freePort).empty());
  held.reset();
  EXPECT_TRUE(portIsFree(freePort));
}

TEST(PortProbe, FallsBackToOperatingSystemPicks) {
  Held tcp(SOCK_STREAM, 0);
  int draws = 0;
  auto held = reserveUiPort([&] {
    ++draws;
    return tcp.port();
  });
  // The callback offers nothing but a taken port, so all ten draws are used up before the system
  // is asked.
  EXPECT_EQ(draws, 10);
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->port(), tcp.port());
  EXPECT_FALSE(held->empty());
  EXPECT_TRUE(uiserver::Listeners::bind(held->port()).empty());  // still held
}

// As on a kernel built without IPv6: socket(AF_INET6, ...) fails with
// EAFNOSUPPORT. Installed in a child process only.
void withoutIpv6() {
  // The jump numbers count the instructions to skip. A call other than socket skips three and
  // lands on ALLOW; a socket call has its first argument loaded, and any family but AF_INET6 skips
  // one, again to ALLOW. What remains fails with EAFNOSUPPORT.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, so the order
  // matters.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    _exit(3);
}

TEST(PortProbe, WorksWithoutIpv6) {
  // The threadsafe style runs the test binary anew for the child instead of going on from a bare
  // fork. The filter cannot be removed once installed, so it must stay out of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code names the step that failed: 3 the filter was refused, 4 IPv6 sockets still work
  // or fail differently, 1 no port was reserved, 2 the addresses are wrong, 5 the port is out of
  // range.
  EXPECT_EXIT(
      {
        withoutIpv6();
        if (::socket(AF_INET6, SOCK_STREAM, 0) >= 0 || errno != EAFNOSUPPORT) _exit(4);
        auto held = reserveUiPort();
        if (!held) _exit(1);
        if (held->addresses() != std::vector<std::string>{"127.0.0.1"}) _exit(2);
        if (held->port() < 15000 || held->port() > 24999) _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hm
