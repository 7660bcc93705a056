#include "core/task_pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace hm {
namespace {
constexpr unsigned kWorkers = 64;

asio::thread_pool& pool() {
  // Never destroyed: tasks may still run while static destructors execute at exit.
  static auto* p = new asio::thread_pool(kWorkers);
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
  asio::post(pool(), [t = std::move(task)] { run(t); });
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
