#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <functional>
#include <thread>

#include "bridge/args.h"
#include "services/http.h"
#include "services/services.h"
#include "fake_transport.h"
#include "logging/log.h"

namespace hm::bridge::test {
namespace {
using namespace hm::services;
namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://localhost:41234/";

fs::path tempDir() {
  char tmpl[] = "/tmp/hm-bridge-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct BridgeServices : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<Bridge> bridge = Bridge::create(transport);
  std::shared_ptr<HostContext> host = std::make_shared<HostContext>();
  fs::path root = tempDir();

  void SetUp() override {
    bridge->setOrigin(kOrigin);
    host->resourceDir = root / "res";
    host->appVersion = "2024.1.1-b8081084390";
    registerHostServices(*bridge, host);
    registerLogPlugin(*bridge);
    registerUploadPlugin(*bridge, host);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  std::string canon(const fs::path& p) { return fs::canonical(p).string(); }
};

TEST(BridgeGlob, MatchesWholePathsWithHiddenComponentsLiteralOnly) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**", "/home/u/app/resources/firmware/a.bin", true},
      {"**", "/home/u/.config/x", false},
      {"**", "/home/u/app/.hidden", false},
      {"**", "relative/path", true},
      {"/home/**", "/home/u/x", true},
      {"/home/*", "/home/u/x", false},  // "*" does not cross "/"
      {"/home/*/x", "/home/u/x", true},
      {"/home/*/x", "/home/.u/x", false},
      {"/home/.u/x", "/home/.u/x", true},  // written literally
      {"/home/.u/**", "/home/.u/x/y", true},
      {"/HOME/U/*.BIN", "/home/u/a.bin", true},  // case ignored
      {"/home/u/?.bin", "/home/u/a.bin", true},
      {"/home/u/?bin", "/home/u/.bin", false},
      {"/home/u/[ab].bin", "/home/u/b.bin", true},
      {"/home/u/[!ab].bin", "/home/u/b.bin", false},
      {"/d/[*]x", "/d/*x", true},
      {"/d/[*]x", "/d/ax", false},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  const std::string odd = "/data/we*ird[1]?";
  EXPECT_TRUE(globMatch(globEscape(odd), odd));
  EXPECT_FALSE(globMatch(globEscape(odd), "/data/weXird[1]?"));
}

// What the component matcher must keep whatever the process's locale: GTK
// sets it from the environment, and a UTF-8 one would fold "Ä" and let "?"
// take a two-byte letter.
TEST(BridgeGlob, ComponentsMatchAsAsciiBytesWithDoubleStarAcrossThem) {
  const std::string before = setlocale(LC_ALL, nullptr);
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  struct Case {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a/.x/b", false},
      {"/a/**", "/a", true},
      {"/a/x**y", "/a/xzzy", true},  // inside a component, "**" is "*"
      {"/a/x**y", "/a/x/y", false},
      {"/d/[A-C].bin", "/d/b.BIN", true},
      {"/d/[a-c].bin", "/d/B.bin", true},
      {"/d/[a-c].bin", "/d/d.bin", false},
      {"/d/[]x]", "/d/]", true},
      {"/d/[!.]x", "/d/.x", false},
      {"/d/[.]x", "/d/.x", false},
      {"/d/.*", "/d/.x", true},
      {"/d/*", "/d/.", false},
      {"/d/a\\*", "/d/a\\zz", true},  // a backslash escapes nothing
      {"/d/[ab", "/d/[ab", true},       // an open bracket is a literal
      {"/d/[ab", "/d/a", false},
      {"/d/\xc3\x84", "/d/\xc3\xa4", false},
      {"/d/?", "/d/\xc3\xa4", false},
      {"/d/??", "/d/\xc3\xa4", true},
      {"/d/*", "/d/\xff\xfe", true},
      {"/d/x", "/d/x/", false},
      {"/d/*", std::string("/d/a\0b", 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  setlocale(LC_ALL, before.c_str());
}

TEST(BridgeHttpScope, AdmitsEveryHttpUrlAndNoHttps) {
  HttpScope scope;
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"http://192.168.1.20:8080/api/firmware", true},
      {"http://[fe80::1]/api/firmware", true},
      {"http://device.local", true},
      {"HTTP://Device.Local/x", true},
      {"https://192.168.1.20:8080/api/firmware", false},
      {"ftp://host/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.admits(net::normaliseUrl(c.url)), c.admitted) << c.url;
  HostContext host;
  try {
    checkedUrl(host, "https://10.0.0.1:81/api/firmware");
    FAIL();
  } catch (const CallError& e) {
    EXPECT_STREQ(e.what(), "url not allowed on the configured scope: https://10.0.0.1:81/api/firmware");
  }
}

TEST(BridgeBrowserUrl, PlainHttpWithAHostAndNoLoginOnly) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"http://127.0.7.10/", true},
      {"HTTP://Device.Local:8080/a?b#c", true},
      {"http://[fe80::1]/", true},
      {"http://device.local/a@b", true},  // an "@" past the host is no login
      {"https://127.0.7.10/", false},
      {"http://admin:secret@127.0.7.10/", false},
      {"http://@127.0.7.10/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http:///etc/passwd", false},
      {"http:127.0.7.10", false},
      {"http://127.0.7.10/a b", false},
      {"http://127.0.7.10\\@evil/", false},
      {"", false},
      {"http://h/" + std::string(2048, 'a'), false},
      // not addresses at all, which only reading the host finds
      {"http://127.0.7.10:99999/", false},
      {"http://127.0.7.10:x/", false},
      {"http://[::1/", false},
  };
  for (const auto& c : cases) {
    bool opened = true;
    try {
      EXPECT_EQ(checkedBrowserUrl(c.url), c.url);
    } catch (const CallError& e) {
      opened = false;
      EXPECT_STREQ(e.what(), "only an http: address without a user name or password can be opened in the browser");
    }
    EXPECT_EQ(opened, c.opened) << c.url;
  }
}

TEST(BridgePathJoin, JoinsAndNormalisesWithoutTheDisk) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{"resources", "firmware"}, "resources/firmware"},
      {{"resources/", "firmware"}, "resources/firmware"},
      {{"resources", "./firmware/"}, "resources/firmware"},
      {{"a", "b", "..", "c"}, "a/c"},
      {{"a", ".."}, "."},
      {{"."}, "."},
      {{"/abs", "x"}, "/abs/x"},
      {{"a", "/abs"}, "/abs"},
      {{"..", "a"}, "../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPaths(c.in), c.out);
}

TEST_F(BridgeServices, FolderListingIsRecursiveWithChildrenOnlyForFolders) {
  writeFile(root / "res/resources/firmware/a.bin", "A");
  writeFile(root / "res/resources/firmware/sub/b.bin", "B");
  fs::create_directories(root / "res/resources/firmware/empty");
  fs::create_directory_symlink(root / "res/resources/firmware", root / "res/resources/firmware/loop");

  CallResult joined = transport->call("hm:path|join", {{"paths", {"resources", "firmware"}}});
  ASSERT_TRUE(joined.ok);
  EXPECT_EQ(joined.value, "resources/firmware");
  CallResult r = transport->call("hm:fs|read_dir", {{"path", joined.value}, {"baseDir", "Resource"}, {"recursive", true}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string dir = canon(root / "res/resources/firmware");
  std::map<std::string, Json> byName;
  for (const auto& e : r.value) byName[e["name"].get<std::string>()] = e;
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName["a.bin"], (Json{{"path", dir + "/a.bin"}, {"name", "a.bin"}}));
  EXPECT_FALSE(byName["a.bin"].contains("children"));
  EXPECT_EQ(byName["empty"]["children"], Json::array());
  ASSERT_EQ(byName["sub"]["children"].size(), 1u);
  EXPECT_EQ(byName["sub"]["children"][0]["path"], dir + "/sub/b.bin");
  EXPECT_TRUE(byName["loop"]["children"].is_array());  // a link back up ends, it is not followed forever

  // not recursive: folders carry an empty list
  r = transport->call("hm:fs|read_dir", {{"path", "resources/firmware"}, {"baseDir", "Resource"}});
  ASSERT_TRUE(r.ok);
  for (const auto& e : r.value) {
    if (e["name"] == "sub") {
      EXPECT_EQ(e["children"], Json::array());
    }
  }
}

TEST_F(BridgeServices, FileServicesApplyTheScopeAndExplainFailures) {
  writeFile(root / "res/f/a.bin", std::string("\0\x01\xff", 3));
  writeFile(root / "res/.hidden/x.bin", "x");
  const std::string file = canon(root / "res/f/a.bin");

  CallResult r = transport->call("hm:fs|read_file", {{"path", file}});
  ASSERT_TRUE(r.ok) << r.error;
  std::string reason;
  EXPECT_EQ(bytesFromJson(r.value, &reason), std::string("\0\x01\xff", 3));

  const std::string hidden = canon(root / "res/.hidden/x.bin");
  struct Case {
    Json args;
    std::string op;
    std::string error;
  } cases[] = {
      {{{"path", hidden}}, "read_file", "path not allowed on the configured scope: " + hidden},
      {{{"path", ".hidden"}, {"baseDir", "Resource"}}, "read_dir",
       "path not allowed on the configured scope: " + canon(root / "res/.hidden")},
      {{{"path", "f/../f"}, {"baseDir", "Resource"}}, "read_dir", kDotDotRefusal},
      {{{"path", (root / "res/f/../.hidden/x.bin").string()}}, "read_file", kDotDotRefusal},
      {{{"path", (root / "res/missing.bin").string()}}, "read_file",
       "path: " + (root / "res/missing.bin").string() + ": No such file or directory"},
      {{{"path", "f"}, {"baseDir", "Home"}}, "read_dir", "unknown base folder `Home`, expected Resource"},
      {{{"path", ".hidden/x.bin"}, {"baseDir", "Resource"}}, "size", "path not allowed on the configured scope: " + hidden},
      {{{"path", "f/a.bin"}, {"baseDir", "Home"}}, "size", "unknown base folder `Home`, expected Resource"},
  };
  for (const auto& c : cases) {
    CallResult e = transport->call("hm:fs|" + c.op, c.args);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error, c.error) << c.args.dump();
  }
  // size reads below the base folder as read_file does
  EXPECT_EQ(transport->call("hm:fs|size", {{"path", "f/a.bin"}, {"baseDir", "Resource"}}).value, 3u);
  // Upper case in the path: the scope ignores case, the file system does not.
  writeFile(root / "res/Mixed/F.BIN", "m");
  EXPECT_TRUE(transport->call("hm:fs|read_file", {{"path", canon(root / "res/Mixed/F.BIN")}}).ok);

  if (geteuid() != 0) {
    fs::permissions(root / "res/f/a.bin", fs::perms::none);
    CallResult denied = transport->call("hm:fs|read_file", {{"path", file}});
    EXPECT_EQ(denied.error, "path: " + file + ": Permission denied");
  }
}

TEST_F(BridgeServices, AppVersionAndDisabledServices) {
  EXPECT_EQ(transport->call("hm:app|version").value, "2024.1.1-b8081084390");
  for (const char* s : {"hm:shell|execute", "hm:clipboard|write_text", "hm:notification|notify", "hm:process|exit",
                        "hm:global-shortcut|register", "hm:cli|matches"}) {
    CallResult r = transport->call(s);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("not enabled"), std::string::npos) << s << ": " << r.error;
  }
}

struct FakeShell : Windows {
  std::vector<std::string> calls;
  std::string openExternal(const std::string& url) override { return "no desktop browser here: " + url; }
  std::optional<std::string> saveAnswer;
  std::vector<std::string> suggested;
  std::optional<std::string> askSavePath(const std::string& name) override {
    suggested.push_back(name);
    return saveAnswer;
  }
  bool setSize(const std::string& l, double w, double h) override {
    calls.push_back("size " + l + " " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    return l == "main";
  }
  bool setMinSize(const std::string& l, double w, double h) override {
    calls.push_back("min " + l + " " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    return l == "main";
  }
  bool showDeviceView(const std::string&, const DevicePlace&) override { return false; }
  bool hideDeviceView(const std::string&) override { return false; }
  bool focusDeviceView(const std::string&, bool) override { return false; }
};

TEST_F(BridgeServices, WindowSizing) {
  FakeShell sh;
  host->windows = &sh;
  EXPECT_TRUE(transport->call("hm:window|set_size", {{"label", "main"}, {"width", 1280}, {"height", 800}}).ok);
  EXPECT_TRUE(transport->call("hm:window|set_min_size", {{"width", 1280}, {"height", 800}}).ok);  // calling window
  EXPECT_EQ(transport->call("hm:window|set_size", {{"label", "gone"}, {"width", 1}, {"height", 1}}).error,
            kWebviewNotFound);
  EXPECT_EQ(transport->call("hm:window|set_size", {{"label", "main"}, {"width", "1"}, {"height", 1}}).error,
            "invalid type: string \"1\", expected a number");
  EXPECT_EQ(sh.calls, (std::vector<std::string>{"size main 1280x800", "min main 1280x800", "size gone 1x1"}));
}

// A loopback port that was free a moment ago and has no listener.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct HttpServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::string lastBody, lastContentType, lastAccept;
  std::mutex m;

  HttpServer() {
    server.Post("/api/firmware", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      lastBody = req.body;
      lastContentType = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
      lastAccept = req.get_header_value("Accept");
      res.set_content("{\"ok\":true}", "application/json");
    });
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/latin1"); });
    server.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Twice", "1");
      res.set_content("caf\xe9", "text/plain; charset=ISO-8859-1");
    });
    server.Get("/badutf8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("a\xff" "b", "text/plain");
    });
    server.Post("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    // Half of the body, then the connection drops.
    server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        return sink.write(std::string(500, 'c').data(), 500);
      });
    });
    server.Put("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      lastBody = req.body;
      res.set_content("stored", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~HttpServer() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(BridgeServices, HttpRequestsAgainstARealServer) {
  HttpServer srv;
  CallResult client = transport->call("hm:http|create_client");
  ASSERT_TRUE(client.ok);
  const uint32_t id = client.value.get<uint32_t>();

  std::string image;
  for (int i = 0; i < 300000; ++i) image += char((i * 7919) & 0xff);
  CallResult r = transport->call(
      "hm:http|request",
      {{"clientId", id}, {"method", "POST"}, {"url", srv.url("/api/firmware")}, {"body", bytesToJson(image)},
       {"responseType", "text"}});
  ASSERT_TRUE(r.ok) << r.error;
  {
    std::lock_guard lock(srv.m);
    EXPECT_TRUE(srv.lastBody == image) << "raw body bytes arrive unchanged";
    EXPECT_EQ(srv.lastContentType, "<none>");
    EXPECT_EQ(srv.lastAccept, "*/*");
  }
  EXPECT_EQ(r.value["status"], 200);
  EXPECT_EQ(r.value["data"], "{\"ok\":true}");
  EXPECT_EQ(r.value["headers"]["content-type"], "application/json");
  EXPECT_EQ(r.value["url"], srv.url("/api/firmware"));

  r = transport->call("hm:http|request", {{"clientId", id}, {"method", "GET"}, {"url", srv.url("/moved")}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["status"], 302) << "a redirect is the answer, never followed";
  EXPECT_EQ(r.value["url"], srv.url("/moved"));
  EXPECT_EQ(r.value["headers"]["location"], "/latin1");
  r = transport->call("hm:http|request", {{"clientId", id}, {"method", "GET"}, {"url", srv.url("/latin1")}});
  EXPECT_EQ(r.value["data"], "caf\xc3\xa9");
  EXPECT_EQ(r.value["rawHeaders"]["x-twice"], Json({"1"}));

  r = transport->call("hm:http|request", {{"clientId", id}, {"url", srv.url("/badutf8")}});
  EXPECT_EQ(r.value["data"], "a\xef\xbf\xbd" "b");

  r = transport->call("hm:http|request", {{"clientId", id}, {"method", "POST"}, {"url", srv.url("/fail")}});
  ASSERT_TRUE(r.ok) << "a 500 answer is a successful call";
  EXPECT_EQ(r.value["status"], 500);
  EXPECT_EQ(r.value["data"], "broken");

  // connection refused: a port nobody listens on
  const int closed = closedPort();
  r = transport->call("hm:http|request",
                      {{"clientId", id}, {"url", "http://127.0.0.1:" + std::to_string(closed) + "/"}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());

  r = transport->call("hm:http|request", {{"clientId", id}, {"method", "POST"}, {"url", "https://127.0.0.1/api/firmware"}});
  EXPECT_EQ(r.error, "url not allowed on the configured scope: https://127.0.0.1/api/firmware");
  r = transport->call("hm:http|request", {{"clientId", id ^ 1u}, {"url", srv.url("/latin1")}});
  EXPECT_EQ(r.error, kHttpClientGone);
  ASSERT_TRUE(transport->call("hm:http|drop_client", {{"clientId", id}}).ok);
  EXPECT_EQ(transport->call("hm:http|request", {{"clientId", id}, {"url", srv.url("/latin1")}}).error, kHttpClientGone);
}

TEST_F(BridgeServices, UploadAndDownloadObeyTheScopesAndReportProgress) {
  HttpServer srv;
  writeFile(root / "up/a.bin", std::string(100000, 'u'));
  ASSERT_TRUE(transport->call("hm:event|listen", {{"event", "upload://progress"}}).ok);
  CallResult r = transport->call("plugin:upload|upload", {{"id", 7}, {"url", srv.url("/upload")}, {"method", "PUT"},
                                                          {"filePath", (root / "up/a.bin").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "stored");
  EXPECT_EQ(srv.lastBody, std::string(100000, 'u'));
  auto events = transport->delivered("main");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["payload"]["progress"], 100000);

  r = transport->call("plugin:upload|download",
                      {{"id", 8}, {"url", srv.url("/latin1")}, {"filePath", (root / "up/dl.txt").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  std::ifstream in(root / "up/dl.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "caf\xe9");

  r = transport->call("plugin:upload|download",
                      {{"id", 9}, {"url", srv.url("/latin1")}, {"filePath", (root / "up/.secret").string()}});
  EXPECT_EQ(r.error, "path not allowed on the configured scope: " + (root / "up/.secret").string());
  r = transport->call("plugin:upload|upload",
                      {{"id", 9}, {"url", "https://x/"}, {"filePath", (root / "up/a.bin").string()}});
  EXPECT_EQ(r.error, "url not allowed on the configured scope: https://x/");
  r = transport->call("plugin:upload|upload", {{"url", "http://x/"}, {"filePath", "/x"}});
  EXPECT_EQ(r.error, "invalid args `id` for command `upload`: missing field `id`");
}

// A failed download leaves what was at the target as it was, and no part file.
TEST_F(BridgeServices, FailedDownloadLeavesTheTargetUntouched) {
  HttpServer srv;
  const fs::path target = root / "bin/tool";
  const std::string before(53, 't');
  writeFile(target, before);
  const std::string urls[] = {srv.url("/cut"), srv.url("/missing"),
                              "http://127.0.0.1:" + std::to_string(closedPort()) + "/x"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    CallResult r = transport->call("plugin:upload|download", {{"id", 1}, {"url", url}, {"filePath", target.string()}});
    EXPECT_FALSE(r.ok);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "bin"), fs::directory_iterator()), 1);
  }
  // A good one replaces it whole.
  ASSERT_TRUE(transport->call("plugin:upload|download", {{"id", 2}, {"url", srv.url("/latin1")},
                                                         {"filePath", target.string()}}).ok);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "caf\xe9");
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "bin"), fs::directory_iterator()), 1);
}

// What the scope sees is where the bytes go: a new file under a link to a
// hidden folder is in that folder; reads and uploads take regular files only.
TEST_F(BridgeServices, ScopeFollowsLinksAndTakesRegularFilesOnly) {
  HttpServer srv;
  fs::create_directories(root / "home/.config/autostart");
  fs::create_symlink(".config", root / "home/cfg");
  fs::create_symlink(".config/autostart/evil.desktop", root / "home/dangling");
  fs::create_symlink("cfg", root / "home/cfg2");  // a link to the link
  const std::string evil = canon(root / "home/.config/autostart") + "/evil.desktop";
  const std::pair<fs::path, std::string> targets[] = {
      {root / "home/cfg/autostart/evil.desktop", evil},
      {root / "home/cfg2/autostart/evil.desktop", evil},
      {root / "home/dangling", evil},
      {root / "home/cfg/new/x", canon(root / "home/.config") + "/new/x"},
  };
  for (const auto& [path, resolved] : targets) {
    SCOPED_TRACE(path.string());
    CallResult r = transport->call("plugin:upload|download",
                                   {{"id", 1}, {"url", srv.url("/latin1")}, {"filePath", path.string()}});
    EXPECT_EQ(r.error, "path not allowed on the configured scope: " + resolved);
    EXPECT_EQ(transport->call("hm:fs|read_file", {{"path", path.string()}}).error,
              "path not allowed on the configured scope: " + resolved);
  }
  EXPECT_FALSE(fs::exists(root / "home/.config/autostart/evil.desktop"));

  const fs::path fifo = root / "home/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& special : {std::string("/dev/zero"), fifo.string()}) {
    SCOPED_TRACE(special);
    const std::string refusal = "path: " + special + ": not a regular file";
    EXPECT_EQ(transport->call("hm:fs|read_file", {{"path", special}}).error, refusal);
    EXPECT_EQ(transport->call("plugin:upload|upload", {{"id", 2}, {"url", srv.url("/upload")}, {"method", "PUT"},
                                                       {"filePath", special}}).error,
              refusal);
  }
  EXPECT_EQ(transport->call("hm:fs|read_file", {{"path", (root / "home").string()}}).error,
            "path: " + canon(root / "home") + ": Is a directory");
}

// Installed under a hidden folder (a per-user prefix such as ~/.local): the
// resource folder, allowed by name at start-up, lists and reads; the rest of
// the hidden folder stays out.
TEST_F(BridgeServices, ResourceFolderUnderAHiddenPrefixIsAllowedByName) {
  const fs::path install = root / "home/.local/lib/app";
  writeFile(install / "resources/firmware/amp/fw-1.2.0.bin", "image");
  writeFile(install / "heliomark-control-center", "exe");
  host->resourceDir = install;
  const Json list{{"path", "resources/firmware"}, {"baseDir", "Resource"}, {"recursive", true}};
  EXPECT_FALSE(transport->call("hm:fs|read_dir", list).ok);  // "**" never enters .local

  host->fsScope.allowFolder(install / "resources");
  CallResult r = transport->call("hm:fs|read_dir", list);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 1u);
  ASSERT_EQ(r.value[0]["children"].size(), 1u);
  const std::string image = r.value[0]["children"][0]["path"];
  CallResult read = transport->call("hm:fs|read_file", {{"path", image}});
  ASSERT_TRUE(read.ok) << read.error;
  std::string reason;
  EXPECT_EQ(bytesFromJson(read.value, &reason), "image");
  EXPECT_FALSE(transport->call("hm:fs|read_file", {{"path", (install / "heliomark-control-center").string()}}).ok);
  EXPECT_TRUE(host->fsScope.snapshot().allowedPaths.empty());  // never persisted
}

TEST_F(BridgeServices, SaveDialogWritesOnlyWhereTheUserChose) {
  FakeShell sh;
  host->windows = &sh;
  const fs::path chosen = root / "out/report.txt";
  fs::create_directories(chosen.parent_path());
  writeFile(chosen, "old");

  sh.saveAnswer = std::nullopt;  // cancelled
  CallResult r = transport->call("hm:dialog|save", {{"defaultName", "../../report.txt"}, {"contents", {104, 105}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  std::ifstream old(chosen, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");

  sh.saveAnswer = chosen.string();
  r = transport->call("hm:dialog|save", {{"defaultName", "report.txt"}, {"contents", {104, 105}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, chosen.string());
  std::ifstream in(chosen, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");
  EXPECT_EQ(sh.suggested, (std::vector<std::string>{"report.txt", "report.txt"}));  // a name, never a folder
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen.parent_path()), fs::directory_iterator()), 1);

  EXPECT_EQ(transport->call("hm:dialog|save", {{"defaultName", "x"}}).error, "missing field `contents`");
  EXPECT_NE(transport->call("hm:dialog|open", {}).error.find("not enabled"), std::string::npos);
}

// Whatever another program left at the save's part-file name (a hard link or
// a symbolic link to one of the user's files, or an earlier save's remains)
// is replaced, never written through; the save still succeeds.
TEST_F(BridgeServices, SaveNeverWritesThroughALeftoverPartFile) {
  FakeShell sh;
  host->windows = &sh;
  const fs::path chosen = root / "out/report.csv";
  const fs::path part = root / "out/.report.csv.saving";
  const fs::path victim = root / "keep/precious.txt";
  sh.saveAnswer = chosen.string();
  struct Case {
    const char* what;
    std::function<void()> leave;
  } cases[] = {
      {"hard link", [&] { fs::create_hard_link(victim, part); }},
      {"symbolic link", [&] { fs::create_symlink(victim, part); }},
      {"earlier remains", [&] { writeFile(part, std::string(4096, 'r')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    writeFile(victim, "precious");
    c.leave();
    CallResult r = transport->call("hm:dialog|save", {{"defaultName", "report.csv"}, {"contents", {104, 105}}});
    ASSERT_TRUE(r.ok) << r.error;
    std::ifstream kept(victim, std::ios::binary), saved(chosen, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "hi");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
  }
}

TEST_F(BridgeServices, PersistedScopeDeniesItsFileAndReappliesWhatItHolds) {
  const fs::path data = root / "data";
  writeFile(data / "keep/x.txt", "x");
  fs::create_directories(root / ".private/picked");
  writeFile(root / ".private/picked/f.txt", "picked");
  {
    Json j{{"allowedPaths", {(root / ".private/picked").string()}}, {"deniedPatterns", {"**/secret*"}}};
    std::ofstream(data / kPersistedScopeFile) << j.dump();
  }
  registerPersistedScopePlugin(*bridge, host, data);
  FsScope& scope = host->fsScope;
  EXPECT_FALSE(scope.admits(data / kPersistedScopeFile));
  EXPECT_TRUE(scope.admits(data / "keep/x.txt"));
  EXPECT_TRUE(scope.admits(root / ".private/picked/f.txt")) << "a persisted allowed folder is re-applied";
  EXPECT_FALSE(scope.admits(root / "secret.txt")) << "a persisted denied pattern is re-applied";
  std::ifstream in(data / kPersistedScopeFile);
  Json back = Json::parse(in);
  EXPECT_EQ(back["allowedPaths"], Json({fs::canonical(root / ".private/picked").string()}));
  EXPECT_NE(std::find(back["deniedPatterns"].begin(), back["deniedPatterns"].end(), "**/secret*"),
            back["deniedPatterns"].end());

  // Without a file nothing is created.
  const fs::path other = root / "other";
  auto b2 = Bridge::create(std::make_shared<FakeTransport>());
  auto host2 = std::make_shared<HostContext>();
  registerPersistedScopePlugin(*b2, host2, other);
  EXPECT_FALSE(fs::exists(other / kPersistedScopeFile));
  EXPECT_FALSE(host2->fsScope.admits(other / kPersistedScopeFile));
}

TEST_F(BridgeServices, LogCommandLogsThroughTheLogger) {
  std::mutex m;
  std::vector<Json> emitted;
  std::ostringstream out;
  log::Settings s;
  s.filter = log::Level::Info;
  s.productName = "Bridge Test";
  s.logDir = root / "logs";
  s.stdoutStream = &out;
  s.emitAll = [&](const std::string& event, const Json& payload) {
    std::lock_guard lock(m);
    if (event == "log://log") emitted.push_back(payload);
  };
  log::install(s);
  EXPECT_TRUE(transport->call("plugin:log|log", {{"level", 3}, {"message", "App Started"}}).ok);
  EXPECT_TRUE(transport->call("plugin:log|log", {{"level", 2}, {"message", "hidden"}}).ok);
  const std::string loc = "initialize@http://localhost:41234/assets/index.js:12:34";
  EXPECT_TRUE(transport->call("plugin:log|log", {{"level", 4}, {"message", "w"}, {"location", loc}, {"file", "f"},
                                                 {"line", 3}, {"keyValues", {{"k", "v"}}}})
                  .ok);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(m);
      if (emitted.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(m);
  ASSERT_EQ(emitted.size(), 2u);
  std::sort(emitted.begin(), emitted.end(), [](const Json& a, const Json& b) { return a["level"] < b["level"]; });
  EXPECT_NE(emitted[0]["message"].get<std::string>().find("[webview][INFO] App Started"), std::string::npos);
  EXPECT_EQ(emitted[0]["level"], 3);
  EXPECT_NE(emitted[1]["message"].get<std::string>().find("[" + loc + "][WARN] w"), std::string::npos);
  EXPECT_EQ(emitted[1]["level"], 4);
}

}  // namespace
}  // namespace hm::bridge::test
