#include "core/task_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace hm {
namespace {
constexpr unsigned kWorkers = 64;
// A worker with nothing to do this long ends: an idle app keeps no stacks
// for the bursts of start-up.
constexpr auto kIdleEnd = std::chrono::seconds(20);

void run(const std::function<void()>& t) {
  try {
    t();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}

// Workers are started when a task finds none free, up to kWorkers; most of
// them are only ever needed while uploads or browses block a few at once.
class Pool {
 public:
  void post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
      --idle_;
      ++wakeups_;
      lock.unlock();
      ready_.notify_one();
      return;
    }
    if (threads_ >= kWorkers) return;  // the next worker to finish takes it
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      --threads_;  // queued: a running worker takes it when one is free
      std::fprintf(stderr, "task pool: no thread to be had (%u running)\n", threads_);
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run(task);
        task = nullptr;  // its captures go before the lock is taken again
        lock.lock();
        continue;
      }
      ++idle_;
      if (ready_.wait_for(lock, kIdleEnd, [this] { return wakeups_ > 0; })) {
        --wakeups_;  // post() already took this worker off idle_
        continue;
      }
      --idle_;
      if (queue_.empty()) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;     // workers waiting and not yet woken for a task
  unsigned wakeups_ = 0;  // wake-ups handed out and not yet taken
};

Pool& pool() {
  // Never destroyed: tasks may still run while static destructors execute at exit.
  static auto* p = new Pool;
  return *p;
}
}  // namespace

void spawn(std::function<void()> task) {
  pool().post([t = std::move(task)] { run(t); });
}

void spawnWaiting(std::function<void()> task) {
  auto t = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([t] { run(*t); }).detach();
  } catch (const std::system_error&) {
    // no thread to be had: the pool still runs it, later
    spawn([t] { (*t)(); });
  }
}

unsigned taskPoolSize() { return kWorkers; }

}  // namespace hm
