// The HTTP client's stall limit against real local peers that accept a
// connection and then go quiet, or keep a slow transfer moving.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../bridge/fake_transport.h"
#include "bridge/args.h"
#include "bridge/http.h"
#include "bridge/services.h"

namespace hm::bridge::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One-connection TCP peer on 127.0.0.1; `serve` gets the accepted socket.
class Peer {
 public:
  explicit Peer(std::function<void(int fd, const std::atomic<bool>& stop)> serve, int rcvbuf = 0) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd, stop_);
      // stay connected and silent until the test ends
      while (!stop_) std::this_thread::sleep_for(20ms);
      close(fd);
    });
  }
  ~Peer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/firmware"; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads the request head and a body of `length` bytes, at about `bytesPerSecond` (0: at once).
void readRequest(int fd, size_t length, double bytesPerSecond = 0) {
  std::string in;
  char buf[1 << 16];
  size_t head = std::string::npos;
  while (head == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, size_t(n));
    head = in.find("\r\n\r\n");
  }
  size_t body = in.size() - head - 4;
  const auto start = Clock::now();
  while (body < length) {
    if (bytesPerSecond > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(body / bytesPerSecond));
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body += size_t(n);
  }
}

void sendText(int fd, const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

struct Outcome {
  bool ok = false;
  long status = 0;
  std::string body, error;
  double seconds = 0;
};

Outcome post(const std::string& url, const std::string& body, uint32_t stallSeconds) {
  HttpRequestSpec want;
  want.method = "POST";
  want.url = url;
  want.body = body;
  want.stallSeconds = stallSeconds;
  Outcome o;
  const auto start = Clock::now();
  try {
    HttpResult r = httpPerform(want);
    o.ok = true;
    o.status = r.status;
    o.body = r.body;
  } catch (const CallError& e) {
    o.error = e.what();
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return o;
}

const std::string kSmall(290, 'f');           // a firmware image as shipped
const std::string kLarge(8 << 20, '\x5a');    // more than the socket buffers hold

TEST(HttpStall, APeerThatGoesQuietFailsThePlainStallError) {
  struct Case {
    const char* what;
    const std::string* body;
    std::function<void(int, const std::atomic<bool>&)> serve;
  };
  const Case cases[] = {
      {"accepts, reads nothing, never answers (image fits the buffers)", &kSmall, [](int, auto&) {}},
      {"accepts, reads nothing (the upload itself stops)", &kLarge, [](int, auto&) {}},
      {"reads the image, never answers", &kSmall, [](int fd, auto&) { readRequest(fd, kSmall.size()); }},
      {"answers half and stops", &kSmall,
       [](int fd, auto&) {
         readRequest(fd, kSmall.size());
         sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nOK");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(c.serve);
    const Outcome o = post(peer.url(), *c.body, 1);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "the connection stalled: nothing was sent or received for 1 second");
    // ends about one quiet second after the last byte; the progress call comes about once a second
    EXPECT_LT(o.seconds, 4.5);
  }
  EXPECT_EQ(stallText(30), "the connection stalled: nothing was sent or received for 30 seconds");
}

TEST(HttpStall, ASlowTransferThatKeepsMovingIsNotCut) {
  // The answer trickles in a byte every 400 ms: 3.2 s in all, against a 1 s limit.
  Peer slowAnswer([](int fd, const std::atomic<bool>& stop) {
    readRequest(fd, kSmall.size());
    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (char c : std::string("accepted")) {
      if (stop) return;
      std::this_thread::sleep_for(400ms);
      sendText(fd, std::string(1, c));
    }
  });
  Outcome o = post(slowAnswer.url(), kSmall, 1);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "accepted");
  EXPECT_GT(o.seconds, 3.0);

  // The device drinks the image slowly through a small window (1 MiB at 384 KiB/s):
  // the client's send buffer takes it all at once, yet the peer keeps acknowledging.
  const std::string image(1 << 20, 'i');
  Peer slowReader(
      [&](int fd, auto&) {
        readRequest(fd, image.size(), 384 << 10);
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
      },
      8 << 10);
  o = post(slowReader.url(), image, 1);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "OK");
  EXPECT_GT(o.seconds, 2.0);
  EXPECT_LT(o.seconds, 10.0);
}

TEST(HttpStall, TheHttpServiceTakesTheLimitFromTheRequest) {
  auto transport = std::make_shared<FakeTransport>();
  auto bridge = Bridge::create(transport);
  bridge->setOrigin("http://localhost:41234/");
  registerHostServices(*bridge);
  const uint32_t id = transport->call("hm:http|create_client").value.get<uint32_t>();

  Peer quiet([](int, auto&) {});
  CallResult r = transport->call("hm:http|request", {{"clientId", id}, {"method", "POST"}, {"url", quiet.url()},
                                                     {"body", bytesToJson(kSmall)}, {"stallSeconds", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the connection stalled: nothing was sent or received for 1 second");

  r = transport->call("hm:http|request", {{"clientId", id}, {"url", quiet.url()}, {"stallSeconds", -1}});
  EXPECT_EQ(r.error, "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace hm::bridge::test
