// Update archive extraction over a real bundle folder. Whatever the archive
// holds, the install ends in success or leaves the old bundle byte for byte
// (no work folder left beside it), and nothing appears, changes or gains a
// link outside the bundle; every link of a new bundle, hard or symbolic,
// resolves inside it.
//
// Most inputs are tar bytes that are gzip-compressed here, so mutations reach
// the tar headers; inputs whose first byte is odd are passed on as they are.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "check.h"
#include "updater/install.h"

namespace fs = std::filesystem;

namespace {

struct Layout {
  fs::path base;    // everything the run may touch lies below
  fs::path outer;   // base/outer: files that must never change
  fs::path bundle;  // base/outer/a/b/App
  fs::path temp;    // base/outer/a/b/tmp
};

const Layout& layout() {
  static const Layout l = [] {
    const char* env = std::getenv("HM_FUZZ_TMP");
    fs::path root = env ? env : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path());
    std::string tmpl = (root / "hm-fuzz-install-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(tmpl.data()));
    Layout l;
    l.base = tmpl;
    l.outer = l.base / "outer";
    l.bundle = l.outer / "a" / "b" / "App";
    l.temp = l.outer / "a" / "b" / "tmp";
    return l;
  }();
  return l;
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void forceRemove(const fs::path& root) {
  std::error_code ec;
  hm::updater::forceRemoveAll(root, ec);
  FUZZ_CHECK(!ec);
}

void reset(const Layout& l) {
  forceRemove(l.outer);
  fs::create_directories(l.bundle / "keep" / "inner");
  fs::create_directories(l.temp);
  writeFile(l.bundle / "marker", "old bundle");
  writeFile(l.bundle / "keep" / "inner" / "data", "old data");
  fs::create_symlink("marker", l.bundle / "link");
  writeFile(l.outer / "a" / "b" / "sibling", "outside");
  writeFile(l.outer / "a" / "victim", "outside");
  writeFile(l.outer / "top", "outside");
}

// path -> type, link count, content or link target; the bundle skipped
// when asked.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    FUZZ_CHECK(!ec);
    const fs::path& p = it->path();
    if (!skip.empty() && p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    FUZZ_CHECK(lstat(p.c_str(), &st) == 0);
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_nlink) + ":";
    if (S_ISREG(st.st_mode)) v += readFile(p);
    else if (S_ISLNK(st.st_mode)) v += fs::read_symlink(p).string();
    out[fs::relative(p, root).string()] = v;
  }
  return out;
}

std::string gzip(const std::uint8_t* data, std::size_t size) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, size) + 32, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A link in the bundle must lead to a place inside it, as text and as the
// system resolves it (through any other links).
void checkLinksInside(const fs::path& bundle) {
  std::error_code ec;
  const fs::path real = fs::canonical(bundle);
  const auto inside = [](const fs::path& p, const fs::path& root) {
    const fs::path rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  for (auto it = fs::recursive_directory_iterator(bundle, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    FUZZ_CHECK(target.is_relative());
    FUZZ_CHECK(inside((it->path().parent_path() / target).lexically_normal(), bundle));
    std::error_code loop;
    const fs::path resolved = fs::weakly_canonical(it->path(), loop);
    if (!loop) FUZZ_CHECK(inside(resolved, real));  // a loop of links leads nowhere
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return -1;
  const Layout& l = layout();
  reset(l);
  const auto outsideBefore = snapshot(l.base, l.bundle);
  const auto bundleBefore = snapshot(l.bundle, {});

  const std::string archive = size > 0 && (data[0] & 1) ? std::string(reinterpret_cast<const char*>(data), size)
                                                        : gzip(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
  const auto failure = hm::updater::installBundle(archive, l.bundle);

  static const bool verbose = std::getenv("HM_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "result: %s\n", failure ? failure->c_str() : "success");
  // Nothing outside the bundle changed, and no backup is left over.
  FUZZ_CHECK(snapshot(l.base, l.bundle) == outsideBefore);
  FUZZ_CHECK(fs::is_directory(fs::symlink_status(l.bundle)));
  if (failure) {
    FUZZ_CHECK(!failure->empty());
    FUZZ_CHECK(snapshot(l.bundle, {}) == bundleBefore);
  } else {
    checkLinksInside(l.bundle);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] {
    std::error_code ec;
    forceRemove(layout().base);
    (void)ec;
  });
  return 0;
}
