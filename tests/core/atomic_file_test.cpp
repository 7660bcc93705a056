#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using hm::AtomicFile;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("hm-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "target") << "old";
  }
  void TearDown() override { fs::remove_all(dir); }
  size_t entries() { return size_t(std::distance(fs::directory_iterator(dir), {})); }
  fs::path dir;
};

}  // namespace

// A write that is never committed (a failed transfer, an exception) leaves
// the target as it was and no temporary file behind, whichever way it was named.
TEST_F(AtomicFileTest, UncommittedLeavesTheTargetAndNothingElse) {
  {
    AtomicFile f(dir / "target");
    f.write("new, half");
    EXPECT_EQ(f.path().parent_path(), dir);
  }
  {
    AtomicFile f(dir / "target", dir / ".target.saving");
    f.write("new, half");
  }
  EXPECT_EQ(readAll(dir / "target"), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, CommitReplacesTheTargetWhole) {
  hm::writeFileAtomically(dir / "target", "new");
  EXPECT_EQ(readAll(dir / "target"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the usual mode, not the temporary file's 0600";

  // Through a fixed part name with a link to another file left there: the
  // link goes, the other file is untouched.
  std::ofstream(dir / "other") << "other";
  fs::create_symlink(dir / "other", dir / ".target.saving");
  AtomicFile f(dir / "target", dir / ".target.saving");
  f.write("newer");
  f.commit();
  EXPECT_EQ(readAll(dir / "target"), "newer");
  EXPECT_EQ(readAll(dir / "other"), "other");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".target.saving")));
}
