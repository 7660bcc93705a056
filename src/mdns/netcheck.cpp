// What the machine can tell about mDNS on its own: the interfaces, an IPv4
// address, a route for the mDNS group and whether UDP 5353 can be shared.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "mdns/engine.h"

namespace hm::mdns {
namespace {

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A UDP connect sends nothing; it fails when no route leads to the group.
std::string routeProblem() {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::strerror(errno);
  return "";
}

// Binds UDP 5353 the way the engine does (shared); refused when another
// program holds it alone. The socket joins no group and is closed at once.
std::string portProblem() {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::strerror(errno);
  int yes = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5353);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return std::strerror(errno);
  return "";
}

struct Choice {
  std::mutex m;
  std::vector<std::string> names;
};

Choice& choice() {
  static auto* c = new Choice;  // lives until the process ends
  return *c;
}

}  // namespace

void noteInterfaceChoice(const std::vector<std::string>& names) {
  std::lock_guard l(choice().m);
  choice().names = names;
}

NetworkStatus networkStatus() {
  std::vector<std::string> chosen;
  {
    std::lock_guard l(choice().m);
    chosen = choice().names;
  }
  NetworkStatus st;
  std::map<std::string, InterfaceInfo> byName;
  std::vector<std::string> order;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_name) continue;
      auto [it, fresh] = byName.try_emplace(i->ifa_name);
      auto& info = it->second;
      if (fresh) {
        order.push_back(i->ifa_name);
        info.name = i->ifa_name;
      }
      info.up = info.up || ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING));
      info.multicast = info.multicast || (i->ifa_flags & IFF_MULTICAST);
      info.loopback = info.loopback || (i->ifa_flags & IFF_LOOPBACK);
      if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
        info.addresses.push_back(addressText(i->ifa_addr));
    }
    ::freeifaddrs(list);
  }
  bool anyUp = false, networkUp = false, ipv4 = false, networkIpv4 = false;
  for (const auto& n : order) {
    auto& info = byName[n];
    // The engine's own rule: up, multicast or loopback, and an address; the
    // checks are about what could be used, `used` also about the choice.
    bool usable = info.up && (info.multicast || info.loopback) && !info.addresses.empty();
    info.used = usable && (chosen.empty() || std::find(chosen.begin(), chosen.end(), n) != chosen.end());
    if (!usable) {
      st.interfaces.push_back(info);
      continue;
    }
    anyUp = true;
    networkUp = networkUp || !info.loopback;
    bool has4 = false;
    for (const auto& a : info.addresses) has4 = has4 || a.find(':') == std::string::npos;
    ipv4 = ipv4 || has4;
    networkIpv4 = networkIpv4 || (has4 && !info.loopback);
    st.interfaces.push_back(info);
  }

  auto add = [&](std::string id, bool ok, std::string detail) { st.checks.push_back({std::move(id), ok, std::move(detail)}); };
  if (!anyUp) add("interface", false, "No network interface is up");
  else if (!networkUp) add("interface", false, "Only the loopback interface is up");
  else add("interface", true, "A network interface is up");

  if (!ipv4) add("ipv4", false, "No interface has an IPv4 address");
  else if (!networkIpv4) add("ipv4", false, "Only the loopback interface has an IPv4 address");
  else add("ipv4", true, "An interface has an IPv4 address");

  if (auto p = routeProblem(); !p.empty()) add("route", false, fmt::format("No route for multicast DNS (224.0.0.251): {}", p));
  else add("route", true, "Multicast DNS (224.0.0.251) has a route");

  auto p = portProblem();
  if (!p.empty() || ipv4SocketRefused())
    add("port", false, "Another program holds UDP port 5353 for itself: devices are seen over IPv6 only, if at all");
  else add("port", true, "UDP port 5353 can be shared");
  return st;
}

}  // namespace hm::mdns
