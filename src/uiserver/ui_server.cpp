#include "uiserver/ui_server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <vector>

#include "uiserver/asset_lookup.h"

namespace hm::uiserver {

namespace {

// A few threads stay ready; more are started while every thread is busy with
// a connection (an idle keep-alive connection occupies its thread until it
// times out), and they end again after a while without work.
constexpr std::size_t kCoreThreads = 2;
constexpr std::size_t kMaxThreads = 128;
constexpr auto kRetireAfter = std::chrono::seconds(10);
constexpr std::size_t kKeepAliveRequests = 100;

class ElasticTaskQueue final : public httplib::TaskQueue {
 public:
  ElasticTaskQueue() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kCoreThreads; ++i) spawnLocked();
  }
  ~ElasticTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> reaped;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      reaped.swap(finished_);
      if (jobs_.size() > idle_ && live_ < kMaxThreads) {
        try {
          spawnLocked();
        } catch (const std::system_error&) {
          // Out of threads: the job waits for a busy one.
        }
      }
    }
    cv_.notify_one();
    for (auto& t : reaped) t.join();
  }

  void shutdown() override {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      if (shutdown_) return;
      shutdown_ = true;
      for (auto& t : threads_) all.push_back(std::move(t));
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

 private:
  void spawnLocked() {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (...) {
      threads_.erase(self);
      throw;
    }
    ++live_;
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken =
          cv_.wait_for(lock, kRetireAfter, [&] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        continue;
      }
      if (shutdown_) return;
      if (!woken && live_ > kCoreThreads) {
        // Hand our own handle to the next enqueue (or shutdown) for joining.
        finished_.push_back(std::move(*self));
        threads_.erase(self);
        --live_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

std::string addressText(const sockaddr* sa) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host,
                  sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return host;
}

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

struct Bound {
  int fd = -1;
  std::string address;  // on success
  std::string error;    // on failure
};

// Resolves "localhost:<port>" and binds the first loopback address that can
// be bound. Addresses that are not loopback are never bound, whatever the
// resolver says.
Bound bindLoopback(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo("localhost", service.c_str(), &hints, &list); rc != 0) {
    return {-1, {}, std::string("cannot resolve localhost:") + service + ": " + gai_strerror(rc)};
  }
  std::string error = "localhost:" + service + " resolves to no loopback address";
  Bound result;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (!isLoopback(ai->ai_addr)) continue;
    const std::string where = addressText(ai->ai_addr) + " port " + service;
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = where + ": " + std::strerror(errno);
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let another program share the port.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    // Accepted connections inherit it: the header and the body of an answer
    // go out in separate writes, and Nagle's algorithm would hold the body
    // back until the client's delayed acknowledgement (40 ms per request).
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      error = where + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    result.fd = fd;
    result.address = addressText(ai->ai_addr);
    break;
  }
  freeaddrinfo(list);
  if (result.fd < 0) result.error = error;
  return result;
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

class UiServer::Http : public httplib::Server {
 public:
  explicit Http(const AssetTable& table) : table_(table) {
    new_task_queue = [] { return new ElasticTaskQueue(); };
    set_keep_alive_max_count(kKeepAliveRequests);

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

  void adopt(int fd) { svr_sock_ = fd; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) const {
    std::optional<Asset> asset = resolveAsset(table_, requestPath(req.target));
    if (!asset) {
      res.status = 500;
      return;
    }
    res.status = 200;
    if (asset->bytes.empty()) {
      res.set_content(std::string(), asset->contentType);
      return;
    }
    // Handed out through a provider: the library would otherwise compress
    // text bodies again on every request for clients that accept it.
    auto body = std::make_shared<const std::string>(std::move(asset->bytes));
    res.set_content_provider(
        body->size(), asset->contentType,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, length);
        });
  }

  const AssetTable& table_;
};

UiServer::UiServer(const AssetTable& table) : table_(table) {}

UiServer::~UiServer() { stop(); }

void UiServer::start(std::uint16_t port) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::NotStarted) return;
    state_ = State::Starting;
  }
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  http_ = std::make_unique<Http>(table_);
  thread_ = std::thread([this, port] { run(port); });
}

void UiServer::run(std::uint16_t port) {
  Bound bound = bindLoopback(port);
  if (bound.fd < 0) {
    const std::string line = "Unable to spawn server: " + bound.error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    settle(State::Failed, bound.error);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Stopped) {
      ::close(bound.fd);
      return;
    }
    http_->adopt(bound.fd);
    state_ = State::Serving;
    detail_ = bound.address;
  }
  settled_.notify_all();
  try {
    http_->listen_after_bind();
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
  State was;
  {
    std::lock_guard lock(mutex_);
    was = state_;
    state_ = State::Stopped;
  }
  settled_.notify_all();
  if (was == State::Serving) {
    // stop() only acts once the accept loop runs, which may not have begun yet.
    for (int i = 0; i < 5000 && !http_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    http_->stop();
  }
  thread_.join();
}

}  // namespace hm::uiserver
