#include "core/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"

namespace hm {
namespace {
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Workers are started as tasks need them: with every worker blocked, more
// tasks wait in line and run as workers come free; none is lost when many
// threads post at once, and a task that throws does not take its worker down.
TEST(TaskPool, TasksBeyondTheWorkersWaitAndNoneIsLost) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<unsigned> blocked{0};
  for (unsigned i = 0; i < taskPoolSize(); ++i) spawn([&, gate] {
      ++blocked;
      gate.wait();
    });
  ASSERT_TRUE(waitFor([&] { return blocked == taskPoolSize(); })) << blocked << " workers started";

  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) spawn([&] { ++ran; });
      spawn([] { throw std::runtime_error("a failing task"); });
    });
  for (auto& t : posters) t.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 0) << "every worker is held";
  // A big copy (core/memory.h) waits for no worker: its caller copies alone.
  const std::string src(size_t(8) << 20, 'c');
  std::string dst(src.size(), '\0');
  auto copied = std::async(std::launch::async, [&] { copyBig(dst.data(), src.data(), src.size()); });
  EXPECT_EQ(copied.wait_for(10s), std::future_status::ready) << "a big copy waited for the pool";

  release.set_value();
  EXPECT_TRUE(waitFor([&] { return ran == 2000; })) << ran;
  std::atomic<bool> after{false};
  spawn([&] { after = true; });
  EXPECT_TRUE(waitFor([&] { return after.load(); }));
  copied.wait();
  EXPECT_EQ(dst, src);
}

}  // namespace
}  // namespace hm
