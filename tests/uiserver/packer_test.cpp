// The packer over a temporary folder: the generated source is compiled into
// a shared object, loaded, and every file must come back byte for byte.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "uiserver/asset_lookup.h"
#include "uiserver/asset_table.h"

namespace fs = std::filesystem;

namespace hm::uiserver {
namespace {

// Runs the packer program as a child process on folders written to disk and checks its exit status
// and the C++ it generates. The round trip passes from an in-memory map to files, generated
// source, shared object and loaded table, and each lookup is compared with that same map. Each
// step needs the output of the one before, so setup failures stop the test. A second test covers
// an empty and a missing source folder. Both work inside a TempDir, whose destructor removes
// everything, even after a failed assertion.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "packer-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(AssetPacker, RoundTripOfNestedFolder) {
  TempDir tmp;
  const fs::path in = tmp.path() / "in";
  std::map<std::string, std::string> files;  // key -> plain bytes
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  // The fixed seed gives the same noise on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  files["/index.html"] = "<!DOCTYPE html><html>\"quoted\" \\ back?slash</html>";
  files["/empty.txt"] = "";
  files["/assets/all-bytes.bin"] = allBytes + "\0001\0002";
  files["/assets/noise.bin"] = noise;
  files["/a/b/c/d/deep.js"] = std::string(50000, 'x');
  files["/with space/caf\xC3\xA9.css"] = "body{}";
  files["/Case.txt"] = "upper";
  files["/case.txt"] = "lower";
  // Without its leading slash the key is a relative path; joining an absolute one would discard
  // the temporary folder and write at the filesystem root.
  for (const auto& [key, bytes] : files) write(in / key.substr(1), bytes);

  const fs::path src = tmp.path() / "table.cpp";
  ASSERT_EQ(run(std::string(HM_PACKER) + " " + quoted(in) + " " + quoted(src) + " packedAssets"), 0);
  const fs::path so = tmp.path() / "table.so";
  ASSERT_EQ(run(std::string(HM_CXX) + " -std=c++20 -shared -fPIC -I " + HM_SRC_DIR + " -o " +
                quoted(so) + " " + quoted(src)),
            0);

  void* lib = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  using Fn = const AssetTable& (*)();
  // dlsym takes the mangled name: 12 is the length of packedAssets and v means no parameters, so
  // renaming the function means changing this string too.
  auto fn = reinterpret_cast<Fn>(::dlsym(lib, "_Z12packedAssetsv"));
  ASSERT_NE(fn, nullptr) << ::dlerror();
  const AssetTable& table = fn();

  ASSERT_EQ(table.entries().size(), files.size());
  std::string previous;
  for (const AssetEntry& e : table.entries()) {
    // Strictly less also rules out duplicate keys; bytes compare as unsigned, so /Case.txt comes
    // before /case.txt.
    EXPECT_LT(previous, std::string(e.key));  // byte order
    previous = e.key;
  }
  for (const auto& [key, bytes] : files) {
    SCOPED_TRACE(key);
    const AssetEntry* e = table.find(key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, key);
    EXPECT_FALSE(e->compressed.empty());  // every file stored compressed, even empty ones
    EXPECT_EQ(decompressAsset(e->compressed), bytes);
  }
  // Keys match exactly: other case, no leading slash and bare folders all miss.
  for (const char* missing : {"/INDEX.HTML", "index.html", "/assets", "/a/b/c/d/", "", "/"})
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  ::dlclose(lib);
}

TEST(AssetPacker, EmptyFolderAndBadInput) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "empty");
  const fs::path src = tmp.path() / "t.cpp";
  EXPECT_EQ(run(std::string(HM_PACKER) + " " + quoted(tmp.path() / "empty") + " " + quoted(src) +
                " ns::emptyAssets"),
            0);
  EXPECT_TRUE(fs::exists(src));
  // A folder that does not exist fails and leaves no output behind.
  const fs::path none = tmp.path() / "none.cpp";
  EXPECT_NE(run(std::string(HM_PACKER) + " " + quoted(tmp.path() / "missing") + " " + quoted(none) +
                " x 2>/dev/null"),
            0);
  EXPECT_FALSE(fs::exists(none));
}

}  // namespace
}  // namespace hm::uiserver
