#pragma once
// The engine's event loop: Avahi's poll interface (watches and timeouts) run
// on a thread of its own, under one lock. Unlike Avahi's threaded poll, a
// change made on the loop's own thread does not wake the loop through its
// pipe: Avahi moves its timer on nearly every record it handles, and the
// pipe write, the extra turn of poll() and the read cost more than the
// record. Only a change from another thread wakes it.
#include <avahi-common/watch.h>

#include <mutex>
#include <thread>
#include <vector>

namespace hm::mdns {

class EventLoop {
 public:
  EventLoop();  // throws Error
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const AvahiPoll* api() const { return &api_; }
  void start();  // throws Error
  // Ends the thread; not from a callback.
  void stop();
  // Held while callbacks run; other threads take it to touch Avahi objects.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }


 private:
  void run();
  void wakeup();
  bool onLoopThread() const { return std::this_thread::get_id() == loopThread_; }
  void cleanup();

  static AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent, AvahiWatchCallback, void*);
  static void watchUpdate(AvahiWatch*, AvahiWatchEvent);
  static AvahiWatchEvent watchGetEvents(AvahiWatch*);
  static void watchFree(AvahiWatch*);
  static AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval*, AvahiTimeoutCallback, void*);
  static void timeoutUpdate(AvahiTimeout*, const struct timeval*);
  static void timeoutFree(AvahiTimeout*);

  AvahiPoll api_{};
  std::mutex mutex_;
  std::thread thread_;
  std::thread::id loopThread_;  // set under the lock
  int wake_[2] = {-1, -1};
  bool quit_ = false;
  bool dead_ = false;  // a watch or timeout waits to be freed
  std::vector<AvahiWatch*> watches_;
  std::vector<AvahiTimeout*> timeouts_;
};

}  // namespace hm::mdns
