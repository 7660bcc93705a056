#include "uiserver/connections.h"

#include "core/worker_pool.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace hm::uiserver {

namespace {

// A few threads stay ready; more are started while every thread is busy
// serving a request, and they end again after a while without work. A
// connection holds a thread only while a request of it is being answered.
constexpr std::size_t kCoreThreads = 2;
constexpr std::size_t kMaxThreads = 128;
constexpr auto kRetireAfter = std::chrono::seconds(10);
constexpr std::size_t kKeepAliveRequests = 100;

// A connection with no complete request waits without a thread (see
// WaitingRoom) for at most this long: a fresh one for its request, a kept-alive
// one for the next, a slow one for the rest of its request head.
constexpr auto kWaitLimit = std::chrono::seconds(5);
// Reads and writes while a request is being served.
constexpr int kIoTimeoutMs = 5000;
// How long a thread stays with a connection after an answer for its next request.
constexpr int kLingerMs = 2;
// At most this many connections wait; beyond it the one waiting longest is
// closed, so a flood of connections neither starves the window nor runs the
// process out of descriptors.
constexpr std::size_t kMaxWaiting = 256;
// Beyond this many open connections a new one is closed at once: every
// connection is a descriptor, and a process out of descriptors fails in
// places far from here (the toolkit aborts when it cannot make a pipe). The
// limits below keep the count under it in practice (waiting, plus threads,
// plus queued); this is the backstop, well under a desktop's 1024.
constexpr std::size_t kMaxOpen = 768;
// Accepting waits while this many connections wait for a thread, or for the
// waiting room to look at them: the rest stay in the system's queue, where
// they take no descriptor.
constexpr std::size_t kMaxQueued = 64;
// A request head longer than this goes to a thread as it is; the HTTP library
// then refuses it or reads the rest itself.
constexpr std::size_t kHeadLimit = 16 * 1024;

std::string addressText(const sockaddr* sa) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host,
                  sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "?";
  return host;
}

// One accepted connection and the bytes read from it but not yet consumed.
struct Conn {
  Conn(int f, std::atomic<std::size_t>& count) : fd(f), open(count) { open.fetch_add(1, std::memory_order_relaxed); }
  ~Conn() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open.fetch_sub(1, std::memory_order_relaxed);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A whole request head is buffered (the library ends a head at an empty
  // line; a line ending in a bare line feed does not end it), or enough
  // that the library should look at it.
  bool headReady() const {
    const std::string_view pending = std::string_view(buf).substr(pos);
    return pending.find("\n\r\n") != std::string_view::npos || pending.size() >= kHeadLimit;
  }
  void compact() {
    buf.erase(0, pos);
    pos = 0;
  }

  const int fd;
  std::atomic<std::size_t>& open;
  std::string buf;
  std::size_t pos = 0;
  std::size_t served = 0;
  bool ended = false;  // the client has finished sending
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t arrival = 0;
};

bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void endpointOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  ip = addressText(sa);
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The library's view of a connection while one request is served: the
// buffered bytes first, then the socket, with time-outs on every wait.
class ConnStream final : public httplib::Stream {
 public:
  explicit ConnStream(Conn& c) : c_(c) {}

  bool is_readable() const override { return c_.pos < c_.buf.size() || waitFor(c_.fd, POLLIN, kIoTimeoutMs); }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, kIoTimeoutMs); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (c_.pos == c_.buf.size()) {
      c_.buf.clear();
      c_.pos = 0;
      if (!waitFor(c_.fd, POLLIN, kIoTimeoutMs)) return -1;
      char chunk[4096];
      ssize_t n;
      do n = ::recv(c_.fd, chunk, sizeof chunk, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      c_.buf.assign(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t k = std::min(size, c_.buf.size() - c_.pos);
    std::memcpy(ptr, c_.buf.data() + c_.pos, k);
    c_.pos += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!waitFor(c_.fd, POLLOUT, kIoTimeoutMs)) return -1;
    ssize_t n;
    do n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { endpointOf(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endpointOf(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
};

enum class Read { Again, Ready, Closed };

// Reads what has arrived without waiting.
Read readSome(Conn& c) {
  c.compact();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      c.buf.append(chunk, static_cast<std::size_t>(n));
      if (c.headReady()) return Read::Ready;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::Again;
    // End of input: what came before it is still a request (or the
    // library's to refuse); nothing at all means the client has gone.
    if (c.buf.empty()) return Read::Closed;
    c.ended = true;
    return Read::Ready;
  }
}

// Connections without a complete request wait here, on one thread for all of
// them, instead of each holding a pool thread. A connection leaves when its
// request head is in (to the pool), when it closes, when it has waited
// kWaitLimit, or when kMaxWaiting others wait and it has waited longest.
class WaitingRoom {
 public:
  using Dispatch = std::function<void(std::shared_ptr<Conn>)>;

  ~WaitingRoom() { stop(); }

  void start(Dispatch dispatch) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopped_) return;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "waiting room");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    dispatch_ = std::move(dispatch);
    thread_ = std::thread([this] { run(); });
  }

  // Waits (at most a second) while kMaxQueued admitted connections have not
  // been looked at yet: the waiting room is itself waiting for a pool thread.
  void waitForRoom() {
    std::unique_lock lock(mutex_);
    room_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_ || incoming_.size() < kMaxQueued; });
  }

  // From any thread. Before start() or after stop() the connection is closed at once.
  void admit(std::shared_ptr<Conn> c) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !thread_.joinable()) return;
      c->deadline = std::chrono::steady_clock::now() + kWaitLimit;
      incoming_.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    room_.notify_all();
    std::lock_guard lock(mutex_);
    incoming_.clear();
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    epoll_ = wake_ = -1;
  }

 private:
  void run() {
    std::unordered_map<int, std::shared_ptr<Conn>> waiting;
    std::uint64_t arrivals = 0;
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, 250);
      std::deque<std::shared_ptr<Conn>> fresh;
      {
        std::lock_guard lock(mutex_);
        if (stopped_) break;
        fresh.swap(incoming_);
      }
      room_.notify_all();
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
          continue;
        }
        auto it = waiting.find(fd);
        if (it == waiting.end()) continue;
        switch (readSome(*it->second)) {
          case Read::Again: break;
          case Read::Ready:
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            dispatch_(std::move(it->second));
            waiting.erase(it);
            break;
          case Read::Closed:
            waiting.erase(it);  // closes it
            break;
        }
      }
      for (auto& c : fresh) {
        // What has arrived already (a request sent with the connection, or
        // pipelined behind the last answer) is served before anyone waits.
        if (!c->headReady() && !c->ended) {
          if (readSome(*c) == Read::Closed) continue;  // closes it
        }
        if (c->headReady() || c->ended) {
          dispatch_(std::move(c));
          continue;
        }
        if (waiting.size() >= kMaxWaiting) {
          auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                         [](auto& a, auto& b) { return a.second->arrival < b.second->arrival; });
          waiting.erase(oldest);
        }
        c->arrival = ++arrivals;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = c->fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev) != 0) continue;  // closes it
        waiting.emplace(c->fd, std::move(c));
      }
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(waiting, [&](auto& e) { return e.second->deadline <= now; });
    }
    waiting.clear();
  }

  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::shared_ptr<Conn>> incoming_;
  bool stopped_ = false;
  int epoll_ = -1;
  int wake_ = -1;
  Dispatch dispatch_;
  std::thread thread_;
};

}  // namespace

struct Connections::Impl {
  explicit Impl(ServeRequest s) : serve(std::move(s)) {}

  // Serves the requests that are in, then returns the connection to the
  // waiting room for the next one, or closes it. A client that sends its next
  // request right after an answer is served on without the detour.
  void serveConnection(std::shared_ptr<Conn> c) {
    while (!stopping.load() && (c->headReady() || c->ended)) {
      const bool last = ++c->served >= kKeepAliveRequests;
      bool closed = false;
      ConnStream strm(*c);
      if (!serve(strm, last, closed) || closed || last) return;
      if (!c->headReady() && waitFor(c->fd, POLLIN, kLingerMs) && readSome(*c) == Read::Closed) return;
    }
    if (!stopping.load()) waiting.admit(std::move(c));
  }

  // Every listener is accepted on alike; a connection goes to the waiting
  // room, which reads what it has sent already.
  void accept(const std::vector<int>& listeners) {
    std::vector<pollfd> polls;
    for (int fd : listeners) polls.push_back({fd, POLLIN, 0});
    while (!stopping.load()) {
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (auto& p : polls) {
        if (!(p.revents & POLLIN) || stopping.load()) continue;
        // Connections nobody can look at yet stay in the system's queue,
        // where they take no descriptor.
        waiting.waitForRoom();
        pool.waitForRoom();
        const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          // Out of descriptors: the connection stays queued until some close.
          if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        auto c = std::make_shared<Conn>(fd, open);
        if (open.load(std::memory_order_relaxed) > kMaxOpen) continue;  // closes it
        waiting.admit(std::move(c));
      }
    }
  }

  // The waiting room ends before the pool's threads are joined, so it never
  // hands work to a pool that is gone.
  void tearDown() {
    waiting.stop();
    pool.shutdown();
  }

  ServeRequest serve;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  WorkerPool pool{{kCoreThreads, kMaxThreads, kRetireAfter, kMaxQueued}};
  WaitingRoom waiting;
};

Connections::Connections(ServeRequest serve) : impl_(std::make_unique<Impl>(std::move(serve))) {}

Connections::~Connections() {
  stop();
  impl_->tearDown();
}

void Connections::run(std::vector<int> listeners) {
  const auto end = [&] {
    for (int fd : listeners) ::close(fd);
    impl_->tearDown();
  };
  try {
    if (!impl_->stopping.load()) {
      impl_->waiting.start([impl = impl_.get()](std::shared_ptr<Conn> c) {
        impl->pool.enqueue([impl, c = std::move(c)]() mutable { impl->serveConnection(std::move(c)); });
      });
      impl_->accept(listeners);
    }
  } catch (...) {
    end();
    throw;
  }
  end();
}

void Connections::stop() { impl_->stopping = true; }

bool Connections::stopping() const { return impl_->stopping.load(); }

}  // namespace hm::uiserver
