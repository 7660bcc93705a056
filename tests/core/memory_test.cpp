#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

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

}  // namespace
}  // namespace hm
