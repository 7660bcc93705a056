#include "uiserver/ui_server.h"

#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "uiserver/asset_lookup.h"
#include "uiserver/connections.h"

// Requests are read from connections of our own through the library's
// protected process_request(); its signature and its use of the stream are
// those of the 0.11 series (Debian 12's cpp-httplib).
static_assert(std::string_view(CPPHTTPLIB_VERSION).starts_with("0.11."),
              "the UI server is written against cpp-httplib 0.11: check Server::process_request "
              "and httplib::Stream before building with another version");

namespace hm::uiserver {

namespace {

// The names under which the page's own origin reaches the server. Anything
// else (a DNS-rebound name, a missing Host) is refused: the server answers
// only its own origin. Compared without regard to letter case.
bool ownHost(const std::string& host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    const std::string want = name + suffix;
    if (text::equalsIgnoringAsciiCase(host, want)) return true;
  }
  return false;
}

// Whether the HTTP library will read a request body before routing. A request
// without "Content-Length" or "Transfer-Encoding" has no body, but the library
// would wait for one until the read timeout for some methods.
bool libraryReadsBody(const httplib::Request& req) {
  const bool carriesBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (!carriesBody) return false;
  const std::string& m = req.method;
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "PRI" ||
         (m == "DELETE" && req.has_header("Content-Length"));
}

}  // namespace

// The HTTP side: the library parses each request and writes its answer;
// the connections it reads from are Connections'.
class UiServer::Http : public httplib::Server {
 public:
  explicit Http(const AssetTable& table) : table_(table) {
    // Every method is answered like GET. Requests whose body the library
    // reads are left to the method handlers, which read and discard the body
    // first so that the connection stays in step.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (libraryReadsBody(req)) return HandlerResponse::Unhandled;
      serve(req, res);
      return HandlerResponse::Handled;
    });
    const auto drainAndServe = [this](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
      const auto discard = [](const char*, std::size_t) { return true; };
      if (req.is_multipart_form_data()) {
        reader([](const httplib::MultipartFormData&) { return true; }, discard);
      } else {
        reader(discard);
      }
      serve(req, res);
    };
    Post(".*", drainAndServe);
    Put(".*", drainAndServe);
    Patch(".*", drainAndServe);
    Delete(".*", drainAndServe);
    // Nothing to serve, and nothing about the failure in the answer.
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.headers.clear();
      res.body.clear();
    });
  }

  void setPort(std::uint16_t port) { port_ = port; }

  // One request from a connection of ours, through the library's hook for
  // streams it did not open itself.
  bool serveRequest(httplib::Stream& strm, bool lastRequest, bool& closed) {
    return process_request(strm, lastRequest, closed, prepareRequest);
  }

 private:
  // Every answer is the whole file: the library would take a Range's offset
  // and length from the request without holding them to the body's size. And
  // it is the file as stored: the library would otherwise compress text
  // bodies again on every request for clients that accept it.
  static void prepareRequest(httplib::Request& req) {
    req.ranges.clear();
    req.headers.erase("Range");
    req.headers.erase("Accept-Encoding");
  }

  void serve(const httplib::Request& req, httplib::Response& res) const {
    if (!ownHost(req.get_header_value("Host"), port_)) {
      res.status = 403;
      res.set_content("This server answers only for localhost:" + std::to_string(port_) + ".\n", "text/plain");
      return;
    }
    std::optional<Asset> asset = resolveAsset(table_, requestPath(req.target));
    if (!asset) {
      res.status = 500;
      return;
    }
    res.status = 200;
    res.body = std::move(asset->bytes);
    res.set_header("Content-Type", asset->contentType);
  }

  const AssetTable& table_;
  std::uint16_t port_ = 0;
};

UiServer::UiServer(const AssetTable& table) : table_(table) {}

UiServer::~UiServer() { stop(); }

void UiServer::start(Listeners listeners) {
  auto held = std::make_shared<Listeners>(std::move(listeners));
  begin([held](std::string& error) {
    if (held->empty()) error = "no listening socket";
    return std::move(*held);
  });
}

void UiServer::start(std::uint16_t port) {
  begin([port](std::string& error) { return Listeners::bind(port, &error); });
}

void UiServer::begin(std::function<Listeners(std::string&)> bind) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::NotStarted) return;
    state_ = State::Starting;
  }
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  http_ = std::make_unique<Http>(table_);
  connections_ = std::make_unique<Connections>(
      [http = http_.get()](httplib::Stream& strm, bool last, bool& closed) {
        return http->serveRequest(strm, last, closed);
      });
  thread_ = std::thread([this, bind = std::move(bind)] {
    std::string error;
    Listeners listeners = bind(error);
    if (listeners.empty()) {
      const std::string line = "Unable to spawn server: " + error + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      settle(State::Failed, error);
      return;
    }
    run(std::move(listeners));
  });
}

void UiServer::run(Listeners listeners) {
  std::string served;
  for (const auto& a : listeners.addresses()) served += (served.empty() ? "" : " ") + a;
  http_->setPort(listeners.port());
  std::vector<int> fds = listeners.release();
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Stopped) {
      for (int fd : fds) ::close(fd);
      return;
    }
    state_ = State::Serving;
    detail_ = served;
  }
  settled_.notify_all();
  try {
    connections_->run(std::move(fds));
  } catch (const std::exception& e) {
    const std::string line = std::string("UI server stopped: ") + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void UiServer::settle(State s, std::string detail) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Stopped) return;
    state_ = s;
    detail_ = std::move(detail);
  }
  settled_.notify_all();
}

UiServer::State UiServer::waitUntilSettled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, timeout,
                    [&] { return state_ != State::Starting && state_ != State::NotStarted; });
  return state_;
}

UiServer::State UiServer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string UiServer::detail() const {
  std::lock_guard lock(mutex_);
  return detail_;
}

void UiServer::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    state_ = State::Stopped;
  }
  settled_.notify_all();
  connections_->stop();
  thread_.join();
}

}  // namespace hm::uiserver
