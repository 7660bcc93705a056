/*
 * Runs queued jobs on threads that grow with demand and retire when idle. enqueue adds a job and
 * may start a thread; each thread loops in work, taking jobs in order until shutdown or an idle
 * timeout. One mutex guards the queue, the thread lists and the counters, and jobs run outside it.
 */
#include "core/worker_pool.h"

#include <cstdio>
#include <iterator>
#include <system_error>

namespace hm {

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < limits_.coreThreads; ++i) spawnLocked();
}

void WorkerPool::waitForRoom() {
  std::unique_lock lock(mutex_);
  space_.wait_for(lock, std::chrono::seconds(1), [&] { return shutdown_ || !full(); });
}

void WorkerPool::enqueue(std::function<void()> job) {
  std::vector<std::thread> reaped;
  {
    std::unique_lock lock(mutex_);
    if (limits_.maxQueued) space_.wait_for(lock, std::chrono::seconds(1), [&] { return shutdown_ || !full(); });
    if (shutdown_) return;
    jobs_.push_back(std::move(job));
    reaped.swap(finished_);
    // Idle threads are weighed against all queued jobs, since one already notified still counts as
    // idle until it wakes: with one idle and two queued, another starts.
    if (jobs_.size() > idle_ && live_ < limits_.maxThreads) {
      try {
        spawnLocked();
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a busy one.
        std::fprintf(stderr, "worker pool: no thread to be had (%zu running)\n", live_);
      }
    }
  }
  cv_.notify_one();
  for (auto& t : reaped) t.join();
}

void WorkerPool::shutdown() {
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
  space_.notify_all();
  for (auto& t : all)
    if (t.joinable()) t.join();
  jobs_.clear();
}

void WorkerPool::spawnLocked() {
  // The entry comes first so the thread can be given its own position. It cannot use it early:
  // work waits for the mutex held here.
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

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, limits_.retireAfter, [&] { return shutdown_ || !jobs_.empty(); });
    --idle_;
    // Checked before shutdown_, so the queue is emptied before threads leave.
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      space_.notify_one();
      lock.unlock();
      // A job must not let an exception out: leaving the thread function, it would end the
      // process.
      job();
      job = nullptr;  // what it holds goes outside the lock
      lock.lock();
      continue;
    }
    if (shutdown_) return;
    if (!woken && live_ > limits_.coreThreads) {
      // Hand our own handle to the next enqueue (or shutdown) for joining.
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      --live_;
      return;
    }
  }
}

}  // namespace hm
