// The HTTP client against real local peers: ones that accept a connection and
// then go quiet or keep a slow transfer moving, redirect, or answer without end.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../bridge/fake_transport.h"
#include "bridge/args.h"
#include "services/http.h"
#include "services/services.h"
#include "core/task_pool.h"
#include "net/http_client.h"

namespace hm::bridge::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace hm::services;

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
  net::HttpRequest want;
  want.method = "POST";
  want.url = url;
  want.body = std::make_shared<const std::string>(body);
  want.stallSeconds = stallSeconds;
  Outcome o;
  const auto start = Clock::now();
  try {
    net::HttpResponse r = net::perform(want);
    o.ok = true;
    o.status = r.status;
    o.body = r.body;
  } catch (const net::HttpError& e) {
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
  EXPECT_EQ(net::stallText(30), "the connection stalled: nothing was sent or received for 30 seconds");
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
  registerHostServices(*bridge, std::make_shared<HostContext>());
  const uint32_t id = transport->call("hm:http|create_client").value.get<uint32_t>();

  Peer quiet([](int, auto&) {});
  CallResult r = transport->call("hm:http|request", {{"clientId", id}, {"method", "POST"}, {"url", quiet.url()},
                                                     {"body", bytesToJson(kSmall)}, {"stallSeconds", 1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the connection stalled: nothing was sent or received for 1 second");

  r = transport->call("hm:http|request", {{"clientId", id}, {"url", quiet.url()}, {"stallSeconds", -1}});
  EXPECT_EQ(r.error, "invalid value: integer `-1`, expected u32");
}

// Accepts any number of connections and counts them; `serve` runs for each.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> serve = {}) : serve_(std::move(serve)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 512);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        if (serve_) workers_.emplace_back([this, fd] { serve_(fd); });
      }
    });
  }
  ~Listener() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int fd : fds_) close(fd);
  }
  std::string url(const std::string& path = "/api/firmware") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::atomic<int> accepted{0};

 private:
  std::function<void(int)> serve_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

struct HttpService : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<Bridge> bridge = Bridge::create(transport);
  std::shared_ptr<HostContext> host = std::make_shared<HostContext>();
  uint32_t client = 0;
  void SetUp() override {
    bridge->setOrigin("http://localhost:41234/");
    registerHostServices(*bridge, host);
    client = transport->call("hm:http|create_client").value.get<uint32_t>();
  }
  Json upload(const std::string& url, Json extra = Json::object()) {
    Json args{{"clientId", client}, {"method", "POST"}, {"url", url}, {"body", bytesToJson(kSmall)}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }
};

// A device that sends the upload elsewhere: the answer is the redirect itself,
// and the place it names (a service on the user's own machine) gets nothing.
TEST_F(HttpService, RedirectsAreAnsweredNotFollowed) {
  Listener secret;
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const std::string location = secret.url("/admin/secret");
    Listener device([&](int fd) {
      readRequest(fd, kSmall.size());
      sendText(fd, "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
                       "\r\nContent-Length: 5\r\n\r\nmoved");
    });
    CallResult r = transport->call("hm:http|request", upload(device.url()));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["status"], status);
    EXPECT_EQ(r.value["headers"]["location"], location);
    EXPECT_EQ(r.value["url"], device.url());
    EXPECT_EQ(r.value["data"], "moved");
  }
  // The option a page may still pass changes nothing.
  const uint32_t other =
      transport->call("hm:http|create_client", {{"maxRedirections", 5}}).value.get<uint32_t>();
  Listener device([&](int fd) {
    readRequest(fd, kSmall.size());
    sendText(fd, "HTTP/1.1 302 Found\r\nLocation: " + secret.url() + "\r\nContent-Length: 0\r\n\r\n");
  });
  Json args = upload(device.url());
  args["clientId"] = other;
  EXPECT_EQ(transport->call("hm:http|request", args).value["status"], 302);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(secret.accepted, 0);
}

// An answer without end (no length, or a length it never stops exceeding), or
// headers without end: the request fails at the limit, holding no more than it.
// A length announced past the limit fails at the headers, before any body
// (here the body never comes: only the stall limit would end a wait for it).
TEST_F(HttpService, AnswersAreBoundedWhateverTheDeviceSends) {
  auto endless = [](const std::string& head, bool body) {
    return [head, body](int fd) {
      readRequest(fd, kSmall.size());
      sendText(fd, head);
      const std::string chunk(64 << 10, 'x');
      while (body && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    };
  };
  struct Case {
    const char* what;
    std::string head;
    Json extra;
    std::string error;
    bool body = true;
  } cases[] = {
      {"endless body, default limit", "HTTP/1.1 500 Bad\r\nConnection: close\r\n\r\n", Json::object(),
       "the answer is larger than the limit of 1048576 bytes; it was not read further"},
      {"declared length above a limit the page set", "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n",
       {{"maxResponseBytes", 4096}}, "the answer is larger than the limit of 4096 bytes; it was not read further"},
      {"declared length above the limit, no body", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n",
       {{"stallSeconds", 5}}, "the answer is larger than the limit of 1048576 bytes; it was not read further", false},
      {"endless headers", "HTTP/1.1 200 OK\r\n", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listener device(c.head == "HTTP/1.1 200 OK\r\n"
                        ? std::function<void(int)>([](int fd) {
                            readRequest(fd, kSmall.size());
                            sendText(fd, "HTTP/1.1 200 OK\r\n");
                            const std::string line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
                            while (send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
                            }
                          })
                        : std::function<void(int)>(endless(c.head, c.body)));
    CallResult r = transport->call("hm:http|request", upload(device.url(), c.extra));
    ASSERT_FALSE(r.ok);
    if (!c.error.empty()) EXPECT_EQ(r.error, c.error);
    else EXPECT_NE(r.error.find("headers are larger than the limit"), std::string::npos) << r.error;
  }
  // A HEAD answer announces the size of a body it never sends: no refusal.
  Listener head([](int fd) {
    readRequest(fd, 0);
    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n");
  });
  CallResult r = transport->call("hm:http|request", {{"clientId", client}, {"method", "HEAD"}, {"url", head.url()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["status"], 200);
  for (const Json& bad : {Json(0), Json(-1), Json("1"), Json(1.5)}) {
    CallResult r = transport->call("hm:http|request", upload("http://127.0.0.1:9/", {{"maxResponseBytes", bad}}));
    EXPECT_NE(r.error.find("invalid value"), std::string::npos) << bad.dump() << ": " << r.error;
  }
}

TEST_F(HttpService, ARequestCanBeCancelledAndReportsUploadProgress) {
  Listener quiet;
  auto pending = transport->send("hm:http|request", upload(quiet.url(), {{"requestId", 77}}));
  while (quiet.accepted == 0) std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  EXPECT_TRUE(transport->call("hm:http|cancel", {{"requestId", 77}}).ok);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  CallResult r = pending.get();
  EXPECT_EQ(r.error, "Cancelled");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
  // A cancel that overtakes its request still ends it.
  EXPECT_TRUE(transport->call("hm:http|cancel", {{"requestId", 78}}).ok);
  EXPECT_EQ(transport->call("hm:http|request", upload(quiet.url(), {{"requestId", 78}})).error, "Cancelled");
  // One whose request never came is forgotten: a later request with that id
  // runs to its answer.
  host->httpClients->pendingCancelLifetime = 300ms;
  EXPECT_TRUE(transport->call("hm:http|cancel", {{"requestId", 79}}).ok);
  std::this_thread::sleep_for(400ms);
  Listener device([](int fd) {
    readRequest(fd, kSmall.size());
    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
  });
  CallResult later = transport->call("hm:http|request", upload(device.url(), {{"requestId", 79}}));
  ASSERT_TRUE(later.ok) << later.error;
  EXPECT_EQ(later.value["data"], "OK");

  // 1 MiB drunk at 384 KiB/s through a small window: progress comes at most
  // four times a second, grows, and ends with the whole body.
  ASSERT_TRUE(transport->call("hm:event|listen", {{"event", kUploadProgressEvent}}).ok);
  const std::string image(1 << 20, 'i');
  Peer slowReader(
      [&](int fd, auto&) {
        readRequest(fd, image.size(), 384 << 10);
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
      },
      8 << 10);
  const auto t0 = Clock::now();
  r = transport->call("hm:http|request", {{"clientId", client}, {"method", "POST"}, {"url", slowReader.url()},
                                          {"body", bytesToJson(image)}, {"requestId", 5}, {"uploadProgress", true}});
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(transport->waitDelivered("main", 2));
  const auto events = transport->delivered("main");
  EXPECT_LE(double(events.size()), seconds * 4 + 2);
  uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], kUploadProgressEvent);
    EXPECT_EQ(e["payload"]["requestId"], 5);
    EXPECT_EQ(e["payload"]["total"], image.size());
    EXPECT_GE(e["payload"]["sent"].get<uint64_t>(), last);
    last = e["payload"]["sent"];
  }
  EXPECT_EQ(last, image.size());
}

// Calls that wait on devices hold no pool worker: with more uploads waiting
// than the pool has workers, a short call still answers at once, and each
// upload's parked image was taken the moment its message arrived.
TEST_F(HttpService, WaitingUploadsDoNotStarveShortCalls) {
  transport->outOfBand = true;
  Listener quiet;
  const std::string image(kBlockInlineMax + 1, 'i');
  const int n = int(taskPoolSize()) + 16;
  std::vector<std::future<CallResult>> uploads;
  for (int i = 0; i < n; ++i) {
    std::string copy = image;
    auto token = bridge->blocks().park("main", BlockStore::Way::ToHost, copy);
    ASSERT_TRUE(token);
    const std::string msg = R"({"cmd":"hm:http|request","args":{"clientId":)" + std::to_string(client) +
                            R"(,"method":"POST","url":")" + quiet.url() + R"(","requestId":)" + std::to_string(i) +
                            R"(,"body":{"$bytes":0}}})";
    uploads.push_back(transport->sendRaw("main", "http://localhost:41234/", msg + "\n@" + *token));
    EXPECT_EQ(bridge->blocks().heldBytes(), 0u) << "taken on arrival";
  }
  for (int i = 0; i < 3000 && quiet.accepted < n; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(quiet.accepted, n) << "every upload is under way at once";
  const auto t0 = Clock::now();
  CallResult v = transport->call("hm:app|version");
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 5.0);
  for (int i = 0; i < n; ++i) transport->call("hm:http|cancel", {{"requestId", i}});
  for (auto& u : uploads) {
    ASSERT_EQ(u.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(u.get().error, "Cancelled");
  }
}

}  // namespace
}  // namespace hm::bridge::test
