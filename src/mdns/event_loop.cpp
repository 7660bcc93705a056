/*
 * Runs Avahi's watches and timeouts on one thread. A turn of run() deletes what was freed, builds
 * the poll() set, sleeps until a descriptor is ready or the nearest timeout is due, and then makes
 * the callbacks. One mutex guards the lists and flags. The loop gives it up only around poll(), so
 * callbacks run with it held, and another thread must hold it when it calls the poll functions.
 * Freeing an object only marks it dead, so a callback may free its own watch or timeout. Changes
 * go through wakeup(), which ends a running poll() by way of a pipe.
 */
#include "mdns/event_loop.h"

#include <avahi-common/timeval.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "mdns/engine.h"

// Avahi declares these opaque; they are the loop's own.
struct AvahiWatch {
  hm::mdns::EventLoop* loop;
  int fd;
  AvahiWatchEvent events;
  // What poll() reported, set just before the callback and zero again after it.
  AvahiWatchEvent revents;
  AvahiWatchCallback callback;
  void* userdata;
  bool dead;
};

struct AvahiTimeout {
  hm::mdns::EventLoop* loop;
  // A timeout fires once: the loop clears this before the callback, and timeoutUpdate() with a
  // time sets it again.
  bool enabled;
  // Wall-clock time, compared with gettimeofday().
  struct timeval expiry;
  AvahiTimeoutCallback callback;
  void* userdata;
  bool dead;
};

namespace hm::mdns {

EventLoop::EventLoop() {
  // Non-blocking at both ends: the drain in run() must stop at an empty pipe, and a write to a
  // full one must not block a caller that holds the lock.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) throw Error(std::string("cannot create the event loop: ") + std::strerror(errno));
  api_.userdata = this;
  api_.watch_new = watchNew;
  api_.watch_update = watchUpdate;
  api_.watch_get_events = watchGetEvents;
  api_.watch_free = watchFree;
  api_.timeout_new = timeoutNew;
  api_.timeout_update = timeoutUpdate;
  api_.timeout_free = timeoutFree;
}

EventLoop::~EventLoop() {
  stop();
  for (auto* w : watches_) delete w;
  for (auto* t : timeouts_) delete t;
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void EventLoop::start() {
  // run() begins by taking this lock, so the new thread does nothing until thread_ is assigned.
  std::lock_guard l(mutex_);
  quit_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    throw Error(std::string("cannot start the engine thread: ") + e.what());
  }
}

void EventLoop::stop() {
  // The loop thread holds the lock during callbacks and cannot join itself, hence the ban on calls
  // from there.
  if (!thread_.joinable()) return;
  {
    std::lock_guard l(mutex_);
    quit_ = true;
    wakeup();
  }
  thread_.join();
  std::lock_guard l(mutex_);
  // A later thread may be given the same id, and its changes would then pass for the loop's own
  // and wake nothing.
  loopThread_ = {};
}

void EventLoop::wakeup() {
  // The loop's own thread is not in poll() now and looks again before it is.
  if (onLoopThread()) return;
  char c = 'W';
  (void)!::write(wake_[1], &c, 1);
}

void EventLoop::cleanup() {
  if (!dead_) return;
  dead_ = false;
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [](AvahiWatch* w) { return w->dead ? (delete w, true) : false; }),
                 watches_.end());
  timeouts_.erase(std::remove_if(timeouts_.begin(), timeouts_.end(),
                                 [](AvahiTimeout* t) { return t->dead ? (delete t, true) : false; }),
                  timeouts_.end());
}

void EventLoop::run() {
  std::unique_lock l(mutex_);
  loopThread_ = std::this_thread::get_id();
  std::vector<pollfd> fds;
  std::vector<AvahiWatch*> polled;
  while (!quit_) {
    cleanup();
    fds.clear();
    polled.clear();
    // The pipe takes slot 0, so polled[i] belongs to fds[i + 1].
    fds.push_back({wake_[0], POLLIN, 0});
    for (auto* w : watches_) {
      fds.push_back({w->fd, static_cast<short>(w->events), 0});
      polled.push_back(w);
    }
    const AvahiTimeout* next = nullptr;
    for (auto* t : timeouts_)
      if (!t->dead && t->enabled && (!next || avahi_timeval_compare(&t->expiry, &next->expiry) < 0)) next = t;
    int wait = -1;
    if (next) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      // With 1500 µs left the wait is 1500 / 1000 + 1 = 2 ms; without an enabled timeout it stays
      // -1, no limit.
      AvahiUsec usec = avahi_timeval_diff(&next->expiry, &now);
      // Rounded up, so that the timeout has elapsed on waking.
      wait = usec <= 0 ? 0 : static_cast<int>(std::min<AvahiUsec>(usec / 1000 + 1, INT_MAX));
    }
    l.unlock();
    int n = ::poll(fds.data(), fds.size(), wait);
    l.lock();
    if (quit_) break;
    if (n < 0) continue;  // EINTR
    if (fds[0].revents) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // Every elapsed timeout, then every watch with an event; whatever a
    // callback frees is skipped, whatever it creates waits for the next turn.
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Indexes and a fixed end, because a callback may grow the vector and so invalidate iterators;
    // nothing is erased before cleanup().
    for (size_t i = 0, end = timeouts_.size(); i < end && !quit_; ++i) {
      AvahiTimeout* t = timeouts_[i];
      if (t->dead || !t->enabled || avahi_timeval_compare(&t->expiry, &now) > 0) continue;
      t->enabled = false;
      t->callback(t, t->userdata);
    }
    for (size_t i = 0; i < polled.size() && !quit_; ++i) {
      AvahiWatch* w = polled[i];
      short re = fds[i + 1].revents;
      // A watch freed during poll() or by an earlier callback is still allocated here, so its flag
      // can be read.
      if (w->dead || !re) continue;
      w->revents = static_cast<AvahiWatchEvent>(re);
      w->callback(w, w->fd, w->revents, w->userdata);
      if (!w->dead) w->revents = static_cast<AvahiWatchEvent>(0);
    }
  }
}

AvahiWatch* EventLoop::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback cb,
                                void* userdata) {
  auto* loop = static_cast<EventLoop*>(api->userdata);
  auto* w = new AvahiWatch{loop, fd, events, static_cast<AvahiWatchEvent>(0), cb, userdata, false};
  loop->watches_.push_back(w);
  loop->wakeup();
  return w;
}

void EventLoop::watchUpdate(AvahiWatch* w, AvahiWatchEvent events) {
  w->events = events;
  w->loop->wakeup();
}

AvahiWatchEvent EventLoop::watchGetEvents(AvahiWatch* w) { return w->revents; }

void EventLoop::watchFree(AvahiWatch* w) {
  w->dead = true;
  w->loop->dead_ = true;
  w->loop->wakeup();
}

AvahiTimeout* EventLoop::timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback cb,
                                    void* userdata) {
  auto* loop = static_cast<EventLoop*>(api->userdata);
  auto* t = new AvahiTimeout{loop, tv != nullptr, tv ? *tv : timeval{}, cb, userdata, false};
  loop->timeouts_.push_back(t);
  loop->wakeup();
  return t;
}

void EventLoop::timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
  t->enabled = tv != nullptr;
  if (tv) t->expiry = *tv;
  t->loop->wakeup();
}

void EventLoop::timeoutFree(AvahiTimeout* t) {
  t->dead = true;
  t->loop->dead_ = true;
  t->loop->wakeup();
}

}  // namespace hm::mdns
