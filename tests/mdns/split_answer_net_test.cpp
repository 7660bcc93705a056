// The engine against a responder that splits a large answer answers first:
// the packets after the first carry only additional records, and it answers
// the engine's own questions only when the test lets it (as a responder does
// that must wait out its one-second multicast limit). Inside a private
// namespace (run by tests/mdns/suite through scripts/netns).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "mdns/engine.h"
#include "recording.h"

using namespace hm;
using namespace std::chrono_literals;

namespace {

const std::string kType = "_velconnect._tcp.local.";
constexpr uint16_t kA = 1, kPtr = 12, kTxt = 16, kSrv = 33;

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }

Bytes name(const std::string& dotted) {
  Bytes b;
  size_t start = 0;
  while (start < dotted.size()) {
    auto dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(uint8_t(dot - start));
    b.insert(b.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

Bytes record(const std::string& owner, uint16_t type, const Bytes& rdata, uint32_t ttl = 120) {
  Bytes b = name(owner);
  put16(b, type);
  put16(b, type == kPtr ? 1 : 0x8001);  // IN, cache flush for unique records
  put16(b, uint16_t(ttl >> 16));
  put16(b, uint16_t(ttl));
  put16(b, uint16_t(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
  return b;
}

Bytes response(const std::vector<Bytes>& answers, const std::vector<Bytes>& additional) {
  Bytes b;
  put16(b, 0);
  put16(b, 0x8400);
  put16(b, 0);
  put16(b, uint16_t(answers.size()));
  put16(b, 0);
  put16(b, uint16_t(additional.size()));
  for (auto* part : {&answers, &additional})
    for (const auto& r : *part) b.insert(b.end(), r.begin(), r.end());
  return b;
}

// One device, "Split", on 127.0.1.77 port 8090, its records as a responder
// with many services sends them.
struct SplitResponder {
  std::atomic<bool> answerQuestions{false};
  std::atomic<bool> gone{false};  // said goodbye: answers nothing more
  std::atomic<bool> stop{false};
  std::atomic<int> questionsSeen{0};
  int fd = -1;
  std::thread t;

  const std::string instance = "Split." + kType;
  Bytes ptr() { return record(kType, kPtr, name(instance)); }
  Bytes srv() {
    Bytes rd;
    put16(rd, 0);
    put16(rd, 0);
    put16(rd, 8090);
    auto n = name("split-host.local.");
    rd.insert(rd.end(), n.begin(), n.end());
    return record(instance, kSrv, rd);
  }
  Bytes txt() { return record(instance, kTxt, Bytes{9, 's', 'e', 'r', 'i', 'a', 'l', '=', 'S', '7'}); }
  Bytes a() { return record("split-host.local.", kA, Bytes{127, 0, 1, 77}); }

  SplitResponder() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("bind 5353");
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(0xE00000FB);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    unsigned char ttl = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    t = std::thread([this] { run(); });
  }
  ~SplitResponder() {
    stop = true;
    t.join();
    ::close(fd);
  }

  void send(const Bytes& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = htonl(0xE00000FB);
    ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The first question's type, or 0 for anything that is not a query.
  static uint16_t questionType(const uint8_t* d, size_t n) {
    if (n < 12 || (d[2] & 0x80) || (d[4] == 0 && d[5] == 0)) return 0;
    size_t p = 12;
    while (p < n && d[p] != 0) {
      if ((d[p] & 0xC0) == 0xC0) { p += 1; break; }
      p += 1 + d[p];
    }
    p += 1;
    if (p + 2 > n) return 0;
    return uint16_t(d[p] << 8 | d[p + 1]);
  }

  void run() {
    uint8_t buf[9000];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      uint16_t q = n > 0 && !gone ? questionType(buf, size_t(n)) : 0;
      if (q == kPtr) {
        // Answers first, the rest in a packet of additional records alone.
        send(response({ptr()}, {}));
        send(response({}, {srv(), txt(), a()}));
      } else if (q == kSrv || q == kTxt || q == kA) {
        ++questionsSeen;
        if (answerQuestions) send(response({srv(), txt(), a()}, {}));
      }
    }
  }
};

class SplitAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("HM_NETNS_INSIDE")) GTEST_FAIL() << "run inside scripts/netns";
    if (std::getenv("HM_NETNS_DEVICES")) GTEST_SKIP() << "loopback-only case";
  }
};

TEST_F(SplitAnswer, ServiceIsReportedFromRecordsThatCameWithoutAnswersAndStaysWhenItsQuestionsAreAnswered) {
  SplitResponder device;
  auto engine = mdns::createAvahiEngine();
  test::StreamReader stream(engine->browse(kType));

  // Reported from what went by, while the engine's own questions wait.
  auto e = test::waitEvent(stream, test::resolvedNamed(device.instance), 3s);
  ASSERT_TRUE(e) << "questions asked meanwhile: " << device.questionsSeen;
  const auto& s = std::get<mdns::ServiceResolved>(*e).service;
  EXPECT_EQ(s.hostName, "split-host.local.");
  EXPECT_EQ(s.port, 8090);
  ASSERT_EQ(s.addresses.size(), 1u);
  EXPECT_EQ(s.addresses[0].text(), "127.0.1.77");
  EXPECT_EQ(s.txt, (std::vector<mdns::TxtProperty>{{"serial", "S7"}}));

  // The engine's questions answered at last: the same service, nothing new
  // to report and nothing removed.
  device.answerQuestions = true;
  std::vector<mdns::Event> later;
  while (auto ev = stream.nextFor(3s)) later.push_back(*ev);
  for (const auto& ev : later) {
    EXPECT_FALSE(std::holds_alternative<mdns::ServiceRemoved>(ev)) << mdns::describe(ev);
    EXPECT_FALSE(std::holds_alternative<mdns::ServiceResolved>(ev)) << mdns::describe(ev);
  }

  // A goodbye still removes it.
  device.gone = true;
  device.send(response({record(kType, kPtr, name(device.instance), 0)}, {}));
  EXPECT_TRUE(test::waitEvent(stream, test::removedNamed(device.instance), 5s));
}

}  // namespace
