// The device query's WebSocket client against a real peer on loopback: one
// that answers, one whose frame is too large or never ends, one that never
// answers, and none at all. Each query ends with its text, and the peer sees
// the connection closed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "../bridge/fake_transport.h"
#include "net/ws_query.h"
#include "services/services.h"

namespace hm::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// send() may take only part of the buffer, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// send to a closed connection into an error return instead of a SIGPIPE that would end the test
// process; callers use the false to stop.
bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// An unmasked server frame header: FIN, the opcode, and the announced length.
std::string frameHeader(int opcode, uint64_t length, bool fin = true) {
  // FIN is the top bit: a whole text message starts with 0x81, a first fragment with 0x01, the
  // last continuation with 0x80.
  std::string h(1, char((fin ? 0x80 : 0) | opcode));
  // Lengths up to 125 fit in the second byte itself; 126 and 127 there announce a 16-bit or a
  // 64-bit length.
  if (length < 126) {
    h += char(length);
  } else if (length < 65536) {
    // The 16-bit length goes high byte first: 60 KiB is 61440, sent as 126, 0xf0, 0x00.
    h += char(126);
    h += char(length >> 8);
    h += char(length & 0xff);
  } else {
    h += char(127);
    // Eight bytes, high byte first: 65537 ends in 01 00 01 after five zero bytes.
    for (int i = 7; i >= 0; --i) h += char((length >> (8 * i)) & 0xff);
  }
  return h;
}

// The announced length matches the payload here; tests that need a false length or a fragment call
// frameHeader() directly.
std::string frame(int opcode, const std::string& payload) { return frameHeader(opcode, payload.size()) + payload; }


// A one-connection WebSocket peer on 127.0.0.1: it completes the handshake,
// reads the client's first text message, hands the socket to `behave`, and
// then waits (up to 20 s) for the client to close the connection.
class WsPeer {
 public:
  using Behaviour = std::function<void(int fd, const std::string& request)>;
  // The socket listens before the thread starts, so url() is usable as soon as the constructor
  // returns: a client that connects before accept() waits in the backlog.
  explicit WsPeer(Behaviour behave) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    // sin_port was left 0, so the system chose the port; getsockname() tells which one.
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread works on this object through `this` and must be joined before the object goes.
    // `behave` is copied, but what it captures by reference has to outlive the thread.
    thread_ = std::thread([this, behave] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      if (handshake(fd, request)) {
        behave(fd, request);
        // Reached only after a complete handshake, so closed_ stays false for a client that gave
        // up earlier.
        closed_ = waitForClose(fd);
      }
      ::close(fd);
    });
  }
  // Shutting the listening socket down wakes an accept() that is still waiting; without it the
  // join would hang when no client ever came.
  ~WsPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  // Joins the peer; true when it saw the client close the connection.
  bool sawClose() {
    // Joining first means that all the thread wrote, `path` and the captured request included, can
    // be read afterwards. A second call finds nothing to join and returns the same result.
    if (thread_.joinable()) thread_.join();
    return closed_;
  }
  std::string path;

 private:
  bool handshake(int fd, std::string& request) {
    std::string in;
    char buf[4096];
    size_t end;
    // The request head may come in several pieces, so reading goes on until its blank line. Bytes
    // after that line stay in `in`, as the first frame may arrive together with the head.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
    // Skips "GET " and stops at the next space: "GET /ws HTTP/1.1" gives "/ws".
    path = in.substr(4, in.find(' ', 4) - 4);
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t k = in.find(name);
    if (k == std::string::npos) return false;
    // The value runs from behind the 19 characters of `name` to the end of that line; a
    // 24-character key ends at k + 43.
    const std::string key = in.substr(k + name.size(), in.find("\r\n", k) - k - name.size());
    if (!sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + wsAcceptKey(key) + "\r\n\r\n"))
      return false;
    // Drops the head and its blank line, so that `in` now starts at the first byte of the client's
    // frame.
    in.erase(0, end + 4);
    // The client's masked text frame (short: under 126 bytes here).
    while (in.size() < 6 || in.size() < 6 + size_t(in[1] & 0x7f)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
    // Byte 1 holds the mask bit and the length, bytes 2 to 5 the masking key, and the payload
    // starts at byte 6. The 15 bytes that ask() sends make a frame of 21.
    const size_t len = size_t(in[1] & 0x7f);
    // Unmasks by XOR with the four key bytes in turn: payload byte 5 is in[11] and uses in[3].
    for (size_t i = 0; i < len; ++i) request += char(in[6 + i] ^ in[2 + i % 4]);
    return true;
  }

  // Reads (and drops) until the client closes; false when it is still open after 20 s.
  static bool waitForClose(int fd) {
    const auto until = Clock::now() + 20s;
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is checked even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;  // end of stream or reset
    }
    return false;
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// Either `reply` or `error` is filled, as `ok` tells; `seconds` is measured in both cases.
struct Outcome {
  bool ok = false;
  WsReply reply;
  std::string error;
  double seconds = 0;
};

// Turns a WsError into a value the tests can compare. Another exception type passes through and
// fails the test.
Outcome ask(const std::string& url, uint32_t timeoutMs = 10000) {
  Outcome o;
  const auto start = Clock::now();
  try {
    o.reply = wsQuery({url, "GET *.DEVICE.*\n", timeoutMs});
    o.ok = true;
  } catch (const WsError& e) {
    o.error = e.what();
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return o;
}

// Sends bytes until the client goes, at most `limit` of them.
void sendForever(int fd, uint64_t limit = uint64_t(1) << 32) {
  // The limit is checked before each 64 KiB chunk, so 256 MiB takes at most 4096 of them. It also
  // bounds the loop should the client never close.
  const std::string chunk(64 * 1024, 'z');
  for (uint64_t sent = 0; sent < limit; sent += chunk.size())
    if (!sendAll(fd, chunk)) return;
}

// The peer below answers with the same function, so it is held to the
// protocol's own example here.
TEST(WsQuery, TheAcceptKeyIsTheProtocolsExample) {
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsQuery, TheFirstMessageIsTheReply) {
  struct Case {
    const char* what;
    std::string frame;
    bool binary;
    std::string data;
  };
  // 65536 bytes is the largest reply accepted; the next test sends one byte more. It is also the
  // first length that needs the 64-bit form of the header.
  const std::string full(64 * 1024, 'a');
  // In the fragmented case only the first frame names the type and only the last has FIN; 2 + 1 +
  // 1 bytes join to "abcd". The binary strings give their length because they contain a NUL.
  const Case cases[] = {
      {"text", frame(1, ".DEVICE.SERIAL \"SN-1\" later"), false, ".DEVICE.SERIAL \"SN-1\" later"},
      {"binary", frame(2, std::string("\x00\x01\xff", 3)), true, std::string("\x00\x01\xff", 3)},
      {"exactly 64 KiB", frame(1, full), false, full},
      {"in three frames", frameHeader(1, 2, false) + "ab" + frameHeader(0, 1, false) + "c" + frameHeader(0, 1) + "d", false, "abcd"},
      {"the first of two", frame(1, "first") + frame(1, "second"), false, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before `peer`, so it is still there when the peer's destructor joins the thread
    // that writes it, even if the ASSERT below leaves early.
    std::string got;
    WsPeer peer([&](int fd, const std::string& request) {
      got = request;
      sendAll(fd, c.frame);
    });
    const Outcome o = ask(peer.url());
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.reply.binary, c.binary);
    EXPECT_EQ(o.reply.data, c.data);
    // This joins the peer thread, so it has to come before the checks of `got` and `peer.path`.
    EXPECT_TRUE(peer.sawClose());
    EXPECT_EQ(got, "GET *.DEVICE.*\n");
    EXPECT_EQ(peer.path, "/ws");
  }
}

TEST(WsQuery, EndsAtTheSizeLimitWithoutReadingOn) {
  struct Case {
    const char* what;
    std::function<void(int)> send;
  };
  // The first three cases announce too much in one header. In the last each frame is under the
  // limit and only the sum exceeds it: two pieces of 61440 bytes make 122880.
  const Case cases[] = {
      {"one byte over 64 KiB", [](int fd) { sendAll(fd, frameHeader(1, 64 * 1024 + 1) + std::string(64 * 1024 + 1, 'z')); }},
      {"256 MiB", [](int fd) {
         sendAll(fd, frameHeader(2, uint64_t(256) << 20));
         sendForever(fd, uint64_t(256) << 20);
       }},
      {"a frame that never ends", [](int fd) {
         // The announced length is far beyond what is ever sent, and sendForever() stops when the
         // client has gone.
         sendAll(fd, frameHeader(1, uint64_t(1) << 62));
         sendForever(fd);
       }},
      {"a message in frames of 60 KiB without end", [](int fd) {
         const std::string piece(60 * 1024, 'z');
         // One text frame, then continuations, none with FIN, so the message has no end. The loop
         // below stops when a send fails.
         if (!sendAll(fd, frameHeader(1, piece.size(), false) + piece)) return;
         while (sendAll(fd, frameHeader(0, piece.size(), false) + piece)) {
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WsPeer peer([&](int fd, const std::string&) { c.send(fd); });
    const Outcome o = ask(peer.url());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "reply from " + peer.url() + " is larger than 64 KiB");
    // Well under the 10 s that ask() allows by default, so a query ended by its timer instead of
    // by the size would not pass.
    EXPECT_LT(o.seconds, 5.0);
    EXPECT_TRUE(peer.sawClose());
  }
}

TEST(WsQuery, EndsAtTheTimeLimit) {
  // The handshake succeeds and the request is read; then the peer only waits for the close, so the
  // time runs out while waiting for the reply.
  WsPeer silent([](int, const std::string&) {});
  const Outcome o = ask(silent.url(), 300);
  EXPECT_EQ(o.error, "no reply from " + silent.url() + " within 300 ms");
  // The lower bound, a little under the 300 ms asked for, shows that the query did wait.
  EXPECT_GT(o.seconds, 0.25);
  EXPECT_LT(o.seconds, 5.0);
  EXPECT_TRUE(silent.sawClose());

  // A peer that accepts the connection and never answers the handshake.
  const int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(quiet, 4);
  socklen_t len = sizeof a;
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws";
  // Nothing calls accept(), but the system completes the TCP connection from the backlog. The time
  // limit therefore has to cover the handshake too.
  EXPECT_EQ(ask(url, 300).error, "no reply from " + url + " within 300 ms");
  ::close(quiet);
}

TEST(WsQuery, EndsWhenThePeerClosesOrIsNotThere) {
  WsPeer closer([](int fd, const std::string&) {
    // The payload of a close frame starts with the code, high byte first: 3 * 256 + 233 = 1001.
    sendAll(fd, frame(8, std::string("\x03\xe9", 2)));  // close, 1001
  });
  EXPECT_EQ(ask(closer.url()).error, "connection to " + closer.url() + " closed without a reply (code 1001)");
  EXPECT_TRUE(closer.sawClose());

  // A port nobody listens on.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws";
  const Outcome o = ask(url);
  // rfind() at position 0 is a test for the prefix; the system's reason after it is not compared.
  EXPECT_EQ(o.error.rfind("cannot connect to " + url + ": ", 0), 0u) << o.error;
  EXPECT_LT(o.seconds, 5.0);
}

// Calls go through the fake transport and the bridge to the registered service, which then queries
// a real peer.
TEST(WsQuery, TheServiceChecksTheAddressAndAnswersInJson) {
  using namespace hm::bridge;
  using namespace hm::bridge::test;
  auto transport = std::make_shared<FakeTransport>();
  auto bridge = Bridge::create(transport);
  bridge->setOrigin("http://localhost:41234/");
  services::registerHostServices(*bridge, std::make_shared<services::HostContext>());

  // Echoes the request, so the reply checked below proves that the text travelled both ways.
  WsPeer text([](int fd, const std::string& request) { sendAll(fd, frame(1, request)); });
  CallResult r = transport->call("hm:ws|query", {{"url", text.url()}, {"text", "hello"}});
  ASSERT_TRUE(r.ok) << r.error;
  // Compares the whole object: a text reply has no other key than "text".
  EXPECT_EQ(r.value, (Json{{"text", "hello"}}));

  WsPeer binary([](int fd, const std::string&) { sendAll(fd, frame(2, "ab")); });
  r = transport->call("hm:ws|query", {{"url", binary.url()}, {"text", "x"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["binary"], bytesToJson("ab"));

  struct Refused {
    Json args;
    std::string error;
  };
  // Other schemes, a missing "//", a port above 65535 and a zero timeout are each refused with the
  // offending value in the message. The last row leaves out "text".
  const Refused refused[] = {
      {{{"url", "wss://127.0.0.1:9/ws"}, {"text", "x"}}, "invalid value: string \"wss://127.0.0.1:9/ws\", expected a ws:// address"},
      {{{"url", "http://127.0.0.1:9/ws"}, {"text", "x"}}, "invalid value: string \"http://127.0.0.1:9/ws\", expected a ws:// address"},
      {{{"url", "WS:127.0.0.1:9/ws"}, {"text", "x"}}, "invalid value: string \"WS:127.0.0.1:9/ws\", expected a ws:// address"},
      {{{"url", "ws://127.0.0.1:99999/ws"}, {"text", "x"}},
       "invalid value: string \"ws://127.0.0.1:99999/ws\", expected a ws:// address"},
      {{{"url", "ws://127.0.0.1:9/ws"}, {"text", "x"}, {"timeoutMs", 0}}, "invalid value: timeoutMs 0, expected 1 to 60000"},
      {{{"url", "ws://127.0.0.1:9/ws"}}, ""},
  };
  // An empty `error` means that the message only has to mention "text".
  for (const Refused& c : refused) {
    r = transport->call("hm:ws|query", c.args);
    EXPECT_FALSE(r.ok);
    if (!c.error.empty()) EXPECT_EQ(r.error, c.error);
    else EXPECT_NE(r.error.find("text"), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace hm::net
