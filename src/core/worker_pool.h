#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace hm {

// Threads that are started as jobs find none free, up to `maxThreads`, and
// end after `retireAfter` with nothing to do (all but `coreThreads`).
class WorkerPool {
 public:
  struct Limits {
    std::size_t coreThreads = 0;
    std::size_t maxThreads = 1;
    std::chrono::milliseconds retireAfter = std::chrono::seconds(10);
    // enqueue() waits (at most a second) while this many jobs wait for a
    // thread; 0: jobs never wait to be queued.
    std::size_t maxQueued = 0;
  };

  explicit WorkerPool(Limits limits);
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits (at most a second) while maxQueued jobs wait for a thread.
  void waitForRoom();
  void enqueue(std::function<void()> job);
  // Runs the jobs already queued, then joins every thread.
  void shutdown();

 private:
  bool full() const { return limits_.maxQueued && jobs_.size() >= limits_.maxQueued; }
  void spawnLocked();
  void work(std::list<std::thread>::iterator self);

  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace hm
