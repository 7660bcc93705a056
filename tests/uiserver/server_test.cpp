// The UI server on loopback, driven by real HTTP clients (libcurl and raw
// sockets), serving a table packed from fixture/.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "uiserver/asset_table.h"
#include "uiserver/ui_server.h"

namespace hm::uiserver::test {
const AssetTable& fixtureAssets();
}

namespace hm::uiserver::test {
namespace {

using namespace std::chrono_literals;

std::string fixture(const std::string& rel) {
  std::ifstream in(std::string(HM_FIXTURE_DIR) + "/" + rel, std::ios::binary);
  EXPECT_TRUE(in) << rel;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fallbackLine(const std::string& name) {
  return "Asset `" + name + "` not found; fallback to " + name + ".html\n";
}

// A table built at run time from the fixture's entries with some values
// replaced or added (keys and bytes owned here).
class EditedTable {
 public:
  EditedTable(const AssetTable& base, const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const AssetEntry& e : base.entries()) items_.emplace_back(std::string(e.key), std::string(e.compressed));
    for (const auto& [key, value] : edits) {
      auto it = std::find_if(items_.begin(), items_.end(), [&](auto& i) { return i.first == key; });
      if (it != items_.end()) it->second = value;
      else items_.emplace_back(key, value);
    }
    std::vector<std::string_view> keys;
    for (const auto& [k, v] : items_) {
      entries_.push_back({k, v});
      keys.push_back(k);
    }
    slots_ = layoutAssetSlots(keys);
    table_ = std::make_unique<AssetTable>(entries_.data(), entries_.size(), slots_.data(), slots_.size());
  }
  const AssetTable& table() const { return *table_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
  std::vector<AssetEntry> entries_;
  std::vector<std::uint32_t> slots_;
  std::unique_ptr<AssetTable> table_;
};

std::string stored(const std::string& key) {
  const AssetEntry* e = fixtureAssets().find(key);
  EXPECT_NE(e, nullptr) << key;
  return e ? std::string(e->compressed) : std::string();
}

// Room for a thousand client connections in this process.
void raiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max > lim.rlim_cur) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

class UiServerTest : public ::testing::Test {
 protected:
  void startOn(const AssetTable& table) {
    port_ = freePort();
    server_ = std::make_unique<UiServer>(table);
    server_->start(port_);
    ASSERT_EQ(server_->waitUntilSettled(10s), UiServer::State::Serving) << server_->detail();
  }
  void SetUp() override { startOn(fixtureAssets()); }
  std::string address() const { return "127.0.0.1"; }
  std::string host() const { return "Host: localhost:" + std::to_string(port_); }
  void TearDown() override { server_.reset(); }

  // A connection without a whole request in.
  enum class Waits { Silent, InRequestLine, AfterAnswer };
  std::unique_ptr<Connection> waitingConnection(Waits how) const {
    auto c = std::make_unique<Connection>(address(), port_);
    if (how == Waits::InRequestLine) c->send("GET /index.html HT");  // never ends
    if (how == Waits::AfterAnswer) c->send("GET / HTTP/1.1\r\n" + host() + "\r\n\r\n");  // kept alive
    return c;
  }
  // Others are answered within the limit while connections wait.
  void expectOthersAnswered(std::chrono::milliseconds limit) const {
    for (int i = 0; i < 5; ++i) {
      const Reply r = curlRequest(port_, "GET", "/assets/index-0a1b2c3d.js", {}, {}, limit);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, 200);
    }
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<UiServer> server_;
};

struct Case {
  std::string method;
  std::string target;
  std::string file;      // fixture file whose bytes are the answer
  std::string type;      // Content-Type
  std::string fallback;  // name in the fallback line, empty when none
  std::vector<std::string> headers = {};
  std::string body = {};
};

TEST_F(UiServerTest, AnswersRequestsFromTheTable) {
  const Case cases[] = {
      {"GET", "/", "index.html", "text/html", ""},
      {"GET", "/index.html", "index.html", "text/html", ""},
      {"GET", "/index.html/", "index.html", "text/html", ""},
      {"GET", "/index%2Ehtml", "index.html", "text/html", ""},
      {"GET", "/assets/index-0a1b2c3d.js?v=2", "assets/index-0a1b2c3d.js", "text/javascript", ""},
      {"GET", "/assets/index-9e8d7c6b.css", "assets/index-9e8d7c6b.css", "text/css", ""},
      // Stored compressed, but served plain even to clients that accept compression.
      {"GET", "/assets/index-9e8d7c6b.css", "assets/index-9e8d7c6b.css", "text/css", "",
       {"Accept-Encoding: br, gzip, deflate"}},
      {"GET", "/assets/roboto-34e9582c.woff", "assets/roboto-34e9582c.woff", "application/font-woff", ""},
      {"GET", "/assets/icons-4a4dbc62.woff2", "assets/icons-4a4dbc62.woff2", "application/font-woff", ""},
      // Routes of the page and files it refers to but that are not stored.
      {"GET", "/control", "index.html", "text/html", "control"},
      {"GET", "/favicon.ico", "index.html", "text/html", "favicon.ico"},
      {"GET", "/icons/favicon-128x128.png", "index.html", "text/html", "icons/favicon-128x128.png"},
      {"GET", "/icons/missing.svg", "index.html", "image/svg+xml", "icons/missing.svg"},
      {"GET", "/ASSETS/index-9e8d7c6b.css", "index.html", "text/html", "ASSETS/index-9e8d7c6b.css"},
      // The other candidates: name + ".html", name + "/index.html".
      {"GET", "/about", "about.html", "text/html", "about"},
      {"GET", "/docs", "docs/index.html", "text/html", "docs"},
      {"GET", "/docs/", "docs/index.html", "text/html", "docs"},
      // Any method is answered like GET; a request body is read and ignored.
      {"POST", "/assets/index-0a1b2c3d.js", "assets/index-0a1b2c3d.js", "text/javascript", "", {},
       "a=1&b=2"},
      {"PUT", "/control", "index.html", "text/html", "control", {}, std::string(100000, 'x')},
      {"DELETE", "/", "index.html", "text/html", ""},
      {"OPTIONS", "/", "index.html", "text/html", ""},
      {"PATCH", "/about.html", "about.html", "text/html", ""},
      {"POST", "/", "index.html", "text/html", ""},  // no body and no length: nothing to wait for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    testing::internal::CaptureStderr();
    // Well below the server's 5 s read timeout, so waiting for a body that
    // never comes shows up as a failure.
    const Reply r = curlRequest(port_, c.method, c.target, c.headers, c.body, 3s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fixture(c.file));
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(err, c.fallback.empty() ? "" : fallbackLine(c.fallback));
    for (const char* h : {"content-encoding", "cache-control", "content-security-policy",
                          "access-control-allow-origin", "x-frame-options"})
      EXPECT_EQ(r.headers.count(h), 0u) << h;
  }
}

TEST_F(UiServerTest, HeadAnswersWithoutBody) {
  const Reply r = curlRequest(port_, "HEAD", "/assets/index-9e8d7c6b.css");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/css");
  EXPECT_EQ(r.header("content-length"), std::to_string(fixture("assets/index-9e8d7c6b.css").size()));
  EXPECT_TRUE(r.body.empty());
}

TEST_F(UiServerTest, SameFileTwiceGivesIdenticalBytes) {
  const Reply a = curlRequest(port_, "GET", "/assets/index-0a1b2c3d.js");
  const Reply b = curlRequest(port_, "GET", "/assets/index-0a1b2c3d.js");
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.body, fixture("assets/index-0a1b2c3d.js"));
}

TEST_F(UiServerTest, DamagedValuesCountAsMissing) {
  std::string truncatedShell = stored("/index.html");
  truncatedShell.pop_back();
  const EditedTable edited(fixtureAssets(), {{"/guide", "not brotli at all"},
                                             {"/guide.html", stored("/about.html")}});
  server_.reset();
  startOn(edited.table());

  testing::internal::CaptureStderr();
  Reply r = curlRequest(port_, "GET", "/guide");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fallbackLine("guide"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, fixture("about.html"));

  // Without a page shell that decompresses, nothing can be served.
  const EditedTable noShell(fixtureAssets(), {{"/index.html", truncatedShell}});
  server_.reset();
  startOn(noShell.table());
  testing::internal::CaptureStderr();
  r = curlRequest(port_, "GET", "/control");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fallbackLine("control"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  r = curlRequest(port_, "GET", "/assets/index-9e8d7c6b.css");
  EXPECT_EQ(r.status, 200);
}

TEST_F(UiServerTest, ClientGoneMidAnswerIsIgnored) {
  // Far more than the socket buffers hold, so the server is still writing
  // when the client resets the connection.
  std::string big;
  for (int i = 0; big.size() < 16u << 20; ++i) big += std::to_string(i * 2654435761u) + "\n";
  std::string packed(BrotliEncoderMaxCompressedSize(big.size()), '\0');
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, big.size(),
                                    reinterpret_cast<const std::uint8_t*>(big.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(packed.data())));
  packed.resize(size);
  const EditedTable edited(fixtureAssets(), {{"/big.txt", packed}});
  server_.reset();
  startOn(edited.table());

  for (int i = 0; i < 3; ++i) {
    Connection c(address(), port_);
    ASSERT_TRUE(c.send("GET /big.txt HTTP/1.1\r\n" + host() + "\r\n\r\n"));
    char buf[4096];
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    linger reset{1, 0};  // close with RST
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  const Reply r = curlRequest(port_, "GET", "/big.txt");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
}

TEST_F(UiServerTest, BadInputGetsAnAnswerOrAClosedConnection) {
  const std::string address = this->address();
  const std::string shell = fixture("index.html");
  struct Bad {
    std::string requestLine;
    std::string body;      // expected body; empty: not checked
    std::string fallback;  // expected stderr, exactly
  };
  const Bad cases[] = {
      {"GET /%zz% HTTP/1.1", shell, fallbackLine("%zz%")},
      {"GET /%ff%fe.js HTTP/1.1", shell, fallbackLine("\xEF\xBF\xBD\xEF\xBF\xBD.js")},
      {"GET /a%00b HTTP/1.1", shell, fallbackLine("a\\x00b")},
      {"GET /x%0d%0aAsset%20forged HTTP/1.1", shell, fallbackLine("x\\x0d\\x0aAsset forged")},
      {"GET /../../../../etc/passwd HTTP/1.1", shell, fallbackLine("../../../../etc/passwd")},
      {"GET /..%2F..%2F..%2Fetc%2Fhostname HTTP/1.1", shell, fallbackLine("../../../etc/hostname")},
      {"GET http://example.com/assets/index-0a1b2c3d.js?x=1 HTTP/1.1",
       fixture("assets/index-0a1b2c3d.js"), ""},
      {"TRACE /about.html HTTP/1.1", fixture("about.html"), ""},
      // Refused by the HTTP library's request parser: an answer, never a file.
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1", "", ""},
      {"BREW /index.html HTTP/1.1", "", ""},
      {"GET /index.html?a?b HTTP/1.1", "", ""},
      {"GET / HTTP/9.9", "", ""},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.requestLine.substr(0, 80));
    testing::internal::CaptureStderr();
    const Reply r =
        rawRequest(address, port_, c.requestLine + "\r\n" + host() + "\r\nConnection: close\r\n\r\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.error.empty()) << r.error;
    if (!c.body.empty()) {
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(err, c.fallback);
    } else if (r.ok) {
      EXPECT_GE(r.status, 400);  // too long: refused, never served
    }
  }
  // A form upload is read and ignored like any other body.
  const std::string form = "--XX\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XX--\r\n";
  const Reply multipart = rawRequest(
      address, port_,
      "POST /about HTTP/1.1\r\n" + host() + "\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_EQ(multipart.status, 200);
  EXPECT_EQ(multipart.body, fixture("about.html"));

  const Reply after = curlRequest(port_, "GET", "/");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, shell);
}

TEST_F(UiServerTest, ThousandParallelConnections) {
  raiseDescriptorLimit();
  const std::string address = this->address();
  const std::string request =
      "GET /assets/index-9e8d7c6b.css HTTP/1.1\r\n" + host() + "\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < 1000; ++i) {
    conns.push_back(std::make_unique<Connection>(address, port_));
    ASSERT_GE(conns.back()->fd(), 0) << i;
    ASSERT_TRUE(conns.back()->send(request)) << i;
  }
  std::vector<std::string> answers(conns.size());
  std::vector<bool> done(conns.size(), false);
  std::size_t open = conns.size();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < conns.size(); ++i)
      if (!done[i]) fds.push_back({conns[i]->fd(), POLLIN, 0}), index.push_back(i);
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      char buf[8192];
      const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
      if (n > 0) {
        answers[index[k]].append(buf, static_cast<std::size_t>(n));
      } else {
        done[index[k]] = true;
        --open;
      }
    }
  }
  ASSERT_EQ(open, 0u) << "connections neither answered nor closed";
  const std::string css = fixture("assets/index-9e8d7c6b.css");
  std::size_t answered = 0;
  for (const std::string& a : answers) {
    if (a.empty()) continue;  // closed without an answer
    EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(a.ends_with(css));
    ++answered;
  }
  EXPECT_EQ(answered, conns.size());
  conns.clear();
  const Reply r = curlRequest(port_, "GET", "/");
  EXPECT_EQ(r.status, 200);
}

TEST_F(UiServerTest, IdleAndSlowConnectionsDoNotStallOthers) {
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 40; ++i) held.push_back(waitingConnection(Waits::Silent));
  for (int i = 0; i < 20; ++i) held.push_back(waitingConnection(Waits::InRequestLine));
  for (int i = 0; i < 20; ++i) held.push_back(waitingConnection(Waits::AfterAnswer));
  // Well below the server's own 5 s read and keep-alive timeouts: a request
  // queued behind one of the held connections would miss it.
  expectOthersAnswered(3s);
}

// Many more connections than the pool has threads, none with a whole
// request in: silent ones, ones stuck in their request line, and kept-alive
// ones idle after an answer. They hold no thread, so others are answered at
// once; and the server closes the longest-waiting ones rather than keeping
// them all open.
TEST_F(UiServerTest, AThousandWaitingConnectionsHoldNoThreads) {
  raiseDescriptorLimit();
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(waitingConnection(static_cast<Waits>(i % 3)));
    ASSERT_GE(held.back()->fd(), 0) << i;
  }
  // The server works through the arrivals on its own thread: give it a moment.
  std::vector<bool> closed(held.size(), false);
  std::size_t count = 0;
  for (int round = 0; round < 30 && count < 600; ++round) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (closed[i]) continue;
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(held[i]->fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) closed[i] = true, ++count;
    }
    if (count < 600) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(count, 600u);
  // Once it has worked through the burst (until then a newcomer past the open
  // limit is closed at once), the rest still waiting hold no thread: others
  // are answered well within the 5 s a waiting connection is given.
  expectOthersAnswered(2s);
}

TEST_F(UiServerTest, RequestsInPiecesAndBackToBackAreAnswered) {
  Connection c(address(), port_);
  ASSERT_TRUE(c.send("GET /about.html HT"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send("TP/1.1\r\n" + host() + "\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send("\r\nGET /index.html HTTP/1.1\r\n" + host() + "\r\n\r\n"
                     "GET /about HTTP/1.1\r\n" + host() + "\r\nConnection: close\r\n\r\n"));
  std::string all;
  char buf[8192];
  pollfd p{c.fd(), POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  const std::string about = fixture("about.html"), shell = fixture("index.html");
  std::vector<std::size_t> at;
  for (std::size_t i = all.find("HTTP/1.1 "); i != std::string::npos; i = all.find("HTTP/1.1 ", i + 1))
    at.push_back(i);
  ASSERT_EQ(at.size(), 3u) << all.substr(0, 300);
  for (std::size_t i : at) EXPECT_EQ(all.compare(i, 12, "HTTP/1.1 200"), 0) << all.substr(i, 40);
  const std::size_t first = at[0], second = at[1], third = at[2];
  EXPECT_NE(all.substr(first, second - first).find(about), std::string::npos);
  EXPECT_NE(all.substr(second, third - second).find(shell), std::string::npos);
  EXPECT_NE(all.substr(third).find(about), std::string::npos);
}

// A Range header never brings out a byte that is not in the file: the answer
// is the whole file (the header is ignored), or a refusal without a body.
TEST_F(UiServerTest, RangeNeverReachesPastTheFile) {
  const std::string file = fixture("about.html");
  const std::string size = std::to_string(file.size());
  const std::string ranges[] = {
      "bytes=0-10",                              // inside
      "bytes=" + std::to_string(file.size() - 20) + "-" + std::to_string(file.size() + 2000),  // over the end
      "bytes=" + size + "-" + std::to_string(file.size() + 5000),                        // past the end
      "bytes=" + std::to_string(file.size() * 4) + "-",
      "bytes=-100000",                           // suffix longer than the file
      "bytes=0-1,5-9,3-400000",                  // several
      "bytes=18446744073709551615-",             // offset at the integer limit
      "bytes=5-2",                               // reversed
      "bytes=abc", "bytes=", "lines=0-10", "bytes=0-10, bytes=20-30",  // malformed
  };
  for (const std::string& range : ranges) {
    SCOPED_TRACE(range);
    for (const char* method : {"GET", "POST"}) {
      const Reply r = rawRequest(address(), port_,
                                 std::string(method) + " /about.html HTTP/1.1\r\n" + host() + "\r\nRange: " + range +
                                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(r.ok) << method;
      if (r.status == 200) {
        EXPECT_TRUE(r.body == file) << method << ": " << r.body.size() << " bytes";
        EXPECT_EQ(r.header("content-length"), size);
        EXPECT_EQ(r.header("content-range"), "");
      } else {
        EXPECT_EQ(r.status, 416) << method;
        EXPECT_EQ(r.body.find(file.substr(0, 16)), std::string::npos);
        EXPECT_LT(r.body.size(), 64u);
      }
    }
  }
}

// Only the app's own names reach the files; a page that a DNS rebinding
// points at this port (any other Host) is refused.
TEST_F(UiServerTest, AnswersOnlyItsOwnHostNames) {
  const std::string p = std::to_string(port_);
  const std::string shell = fixture("index.html");
  struct Case {
    std::string hostLines;  // header lines, each ending in CRLF
    long status;
  } cases[] = {
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: LocalHost:" + p + "\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: [::1]:" + p + "\r\n", 200},
      {"Host: evil.example:" + p + "\r\n", 403},
      {"Host: localhost.evil.example:" + p + "\r\n", 403},
      {"Host: localhost\r\n", 403},
      {"Host: localhost:" + std::to_string(port_ + 1) + "\r\n", 403},
      {"Host: localhost:" + p + "@evil.example\r\n", 403},
      {"Host: \r\n", 403},
      {"", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostLines);
    const Reply r = rawRequest(address(), port_, "GET / HTTP/1.1\r\n" + c.hostLines + "Connection: close\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) EXPECT_EQ(r.body, shell);
    else EXPECT_EQ(r.body.find("<html"), std::string::npos);
  }
  // The page's own client: curl to localhost sends Host localhost:<port>.
  EXPECT_EQ(curlRequest(port_, "GET", "/").status, 200);
  EXPECT_EQ(curlRequest(port_, "GET", "/", {"Host: evil.example"}).status, 403);
}

// Served on every loopback address of its port, from listeners bound before
// the server starts, so no other program can take the other one.
TEST(UiServerStart, ServesOnEveryLoopbackAddressOfItsListeners) {
  Listeners held = Listeners::bind(0);
  ASSERT_FALSE(held.empty());
  const std::uint16_t port = held.port();
  const std::vector<std::string> addresses = held.addresses();
  UiServer server(fixtureAssets());
  server.start(std::move(held));
  ASSERT_EQ(server.waitUntilSettled(10s), UiServer::State::Serving) << server.detail();
  for (const std::string& a : addresses) {
    SCOPED_TRACE(a);
    const Reply r = rawRequest(a, port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                            "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fixture("index.html"));
  }
  EXPECT_TRUE(Listeners::bind(port).empty());
  for (const auto& [family, any] : {std::pair{AF_INET, false}, {AF_INET6, false}, {AF_INET, true}, {AF_INET6, true}}) {
    // Neither the loopback nor the unspecified address of either family.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = any ? in6addr_any : in6addr_loopback;
      len = sizeof *a;
    }
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    const int err = errno;
    ::close(fd);
    if (family == AF_INET6 && !any && rc != 0 && err == EADDRNOTAVAIL) continue;  // no ::1 here
    EXPECT_NE(rc, 0) << "family " << family << (any ? " any" : " loopback");
  }
}

TEST(UiServerStart, PortTakenReportsAndTheProcessGoesOn) {
  const std::uint16_t port = freePort();
  // Take the port on both loopback addresses, as another program would.
  std::vector<int> takers;
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ok = -1;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      int yes = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (ok == 0 && ::listen(fd, 4) == 0) takers.push_back(fd);
    else ::close(fd);
  }
  ASSERT_FALSE(takers.empty());

  testing::internal::CaptureStderr();
  {
    UiServer server(fixtureAssets());
    server.start(port);
    EXPECT_EQ(server.waitUntilSettled(10s), UiServer::State::Failed);
    EXPECT_NE(server.detail().find("Address already in use"), std::string::npos) << server.detail();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Unable to spawn server: ", 0), 0u) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  for (int fd : takers) ::close(fd);

  // Still running: another server in the same process serves.
  const std::uint16_t other = freePort();
  UiServer server(fixtureAssets());
  server.start(other);
  ASSERT_EQ(server.waitUntilSettled(10s), UiServer::State::Serving);
  EXPECT_EQ(curlRequest(other, "GET", "/").status, 200);
}

}  // namespace
}  // namespace hm::uiserver::test
