#include "core/task_pool.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "core/worker_pool.h"

namespace hm {
namespace {
constexpr unsigned kWorkers = 64;

WorkerPool& pool() {
  // Workers start as tasks need them and end after 20 s idle: most are only
  // needed while uploads or browses hold a few at once, and an idle app keeps
  // no stacks for the burst of start-up. Never destroyed: tasks may still run
  // while static destructors execute at exit.
  static auto* p = new WorkerPool({.coreThreads = 0, .maxThreads = kWorkers, .retireAfter = std::chrono::seconds(20)});
  return *p;
}

void run(const std::function<void()>& t) {
  try {
    t();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed\n");
  }
}
}  // namespace

void spawn(std::function<void()> task) {
  pool().enqueue([t = std::move(task)] { run(t); });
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
