#include "core/task_pool.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>

namespace hm {
namespace {
constexpr unsigned kWorkers = 64;

asio::thread_pool& pool() {
  // Never destroyed: tasks may still run while static destructors execute at exit.
  static auto* p = new asio::thread_pool(kWorkers);
  return *p;
}
}  // namespace

void spawn(std::function<void()> task) {
  asio::post(pool(), [t = std::move(task)] {
    try {
      t();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  });
}

unsigned taskPoolSize() { return kWorkers; }

}  // namespace hm
