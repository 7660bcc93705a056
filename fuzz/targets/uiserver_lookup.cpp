// The UI server's request handling before any byte is served: the path of a
// request target, percent-decoding, the table lookup with its fallbacks,
// content sniffing, and Brotli decoding of a stored value.
#include <brotli/encode.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "check.h"
#include "uiserver/asset_lookup.h"

using namespace hm::uiserver;

namespace {

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  FUZZ_CHECK(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                   reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

struct Fixture {
  std::vector<std::string> keys, plain, compressed;
  std::vector<AssetEntry> entries;
  std::vector<std::uint32_t> slots;
  Fixture() {
    const std::pair<const char*, std::string> files[] = {
        {"/index.html", "<!DOCTYPE html><html><body>app</body></html>"},
        {"/about.html", "<html>about</html>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/assets/app.js", "console.log(1)"},
        {"/assets/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/assets/x.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
        {"/\xC3\xA9t\xC3\xA9.txt", "utf-8 name"},
        {"/a b", "space"},
    };
    for (const auto& [k, v] : files) {
      keys.push_back(k);
      plain.push_back(v);
      compressed.push_back(brotli(v));
    }
    // A damaged value: the lookup must treat it as missing.
    keys.push_back("/broken.js");
    plain.push_back("");
    compressed.push_back(compressed[3].substr(0, compressed[3].size() / 2));
    for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], compressed[i]});
    std::vector<std::string_view> views(keys.begin(), keys.end());
    slots = layoutAssetSlots(views);
  }
  AssetTable table() const { return AssetTable(entries.data(), entries.size(), slots.data(), slots.size()); }
};

// An independent UTF-8 check (no overlongs, no surrogates, at most U+10FFFF).
bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    std::size_t n;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  FuzzedDataProvider in(data, size);
  const std::string target = in.ConsumeRandomLengthString(512);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  const std::string path = requestPath(target);
  if (!target.empty() && target.front() == '/') {
    // Origin-form: the path is a prefix of the target.
    FUZZ_CHECK(target.compare(0, path.size(), path) == 0 || path == target);
  }
  if (path != target) FUZZ_CHECK(!path.empty() && path.front() == '/' && path.find('?') == std::string::npos);

  FUZZ_CHECK(validUtf8(percentDecodeLossy(target)));

  if (auto asset = resolveAsset(fixture.table(), path)) {
    bool known = false;
    for (std::size_t i = 0; i < fixture.plain.size(); ++i) known |= asset->bytes == fixture.plain[i];
    FUZZ_CHECK(known);
    FUZZ_CHECK(!asset->contentType.empty());
  } else {
    FUZZ_CHECK(false);  // "/index.html" is always there to fall back to
  }

  const std::string type = contentTypeFor(target, rest);
  FUZZ_CHECK(!type.empty());
  if (auto sniffed = sniffContentType(rest); sniffed && !target.ends_with(".svg")) FUZZ_CHECK(type == *sniffed);

  // A stored value that is not a valid stream must come back as nullopt.
  if (auto plain = decompressAsset(rest)) FUZZ_CHECK(plain->size() < (std::size_t{1} << 31));
  return 0;
}
