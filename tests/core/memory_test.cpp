#include "core/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "core/task_pool.h"

namespace hm {
namespace {

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Every byte lands where memcpy would put it, the last short chunk included,
// and nothing past the end is touched.
TEST(CopyBig, CopiesLikeMemcpy) {
  for (size_t size : {size_t(0), size_t(100), (size_t(4) << 20) - 1, size_t(4) << 20, (size_t(16) << 20) + 4097}) {
    const std::string src = randomBytes(size);
    std::string dst(size + 16, 'x');
    copyBig(dst.data(), src.data(), size);
    EXPECT_EQ(0, std::memcmp(dst.data(), src.data(), size)) << size;
    EXPECT_EQ(std::string(16, 'x'), dst.substr(size)) << size;
  }
}

// With every pool worker busy, the calling thread copies it all itself
// rather than waiting for help that does not come.
TEST(CopyBig, FinishesAloneWhenThePoolIsBusy) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<unsigned> blocked{0};
  for (unsigned i = 0; i < taskPoolSize(); ++i) spawn([&, gate] {
      ++blocked;
      gate.wait();
    });
  for (int i = 0; i < 1000 && blocked < taskPoolSize(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(taskPoolSize(), blocked.load());
  const std::string src = randomBytes(size_t(8) << 20);
  std::string dst(src.size(), '\0');
  auto copied = std::async(std::launch::async, [&] { copyBig(dst.data(), src.data(), src.size()); });
  const bool finished = copied.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(finished);
  EXPECT_EQ(src, dst);
}

}  // namespace
}  // namespace hm
