// Path handling, decompression and typing of the lookup, case by case.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "uiserver/asset_lookup.h"

namespace hm::uiserver {
namespace {

// Packs the test input as one complete stream, at the highest quality and with the largest
// standard window.
std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  // Goes in as the room available and comes back as the bytes written, to which `out` is then cut.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 24, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(RequestPath, TakesThePathOfTheTarget) {
  // A valid target loses its query, and in the absolute form its scheme and host as well; an empty
  // path becomes "/". Escapes are kept as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/assets/a.js?v=2", "/assets/a.js"},
      {"/a?", "/a"},
      {"/index%2Ehtml", "/index%2Ehtml"},  // decoded later, by the lookup
      {"//double", "//double"},
      {"http://localhost:1234/assets/a.js?x", "/assets/a.js"},
      {"http://localhost:1234", "/"},
      {"http://localhost:1234?q", "/"},
      // Not a valid URI: the target unchanged, query and all.
      {"/a b?x", "/a b?x"},
      {"/%zz?x=1", "/%zz?x=1"},
      {"/a#frag", "/a#frag"},
      {"/\xC3\xA9?x", "/\xC3\xA9?x"},
      {"relative/path", "relative/path"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(requestPath(target), path) << target;
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
  // The number of replacement characters matters: e2 82 is the valid beginning of a sequence and
  // gives one, while in c0 af and ed a0 80 no byte can begin or continue a valid sequence, so each
  // gives its own. The last row states its length because the result contains a NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"/index%2Ehtml", "/index.html"},
      {"/%e2%82%ac", "/\xE2\x82\xAC"},                     // a valid 3-byte sequence
      {"/%zz%4", "/%zz%4"},                                // malformed escapes stay
      {"/%ff", "/\xEF\xBF\xBD"},                           // invalid byte
      {"/%e2%82x", "/\xEF\xBF\xBDx"},                      // truncated sequence: one U+FFFD
      {"/%c0%af", "/\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong form
      {"/%ed%a0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"/a%00b", std::string("/a\0b", 4)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percentDecodeLossy(in), out) << in;
}

TEST(ContentType, SniffsUnlessSvgElseByExtension) {
  const std::string html = "<!DOCTYPE html><html></html>";
  struct Case {
    std::string name, bytes, type;
  };
  // The same HTML bytes under three names show the order of the rules: .svg goes by its name,
  // otherwise the content decides, then the last extension, and text/html is the fallback. "f.bin"
  // can only be recognised by its bytes. The first .ico row gives its length since its signature
  // starts with a NUL.
  const Case cases[] = {
      {"index.html", html, "text/html"},
      {"favicon.ico", html, "text/html"},  // sniffed, not from the extension
      {"x.svg", html, "image/svg+xml"},    // never sniffed
      {"page", " \t\r\n<!doctype HTML>", "text/html"},
      {"a.js", "  <script>", "text/html"},
      {"a.js", "<!DOCTYPE htmlx", "text/javascript"},  // marker needs a space or ">" after it
      {"a.js", "export const x = 1;", "text/javascript"},
      {"a.mjs", "", "text/javascript"},
      {"f.woff", "wOFF\x00\x01", "application/font-woff"},
      {"f.woff2", "wOF2\x00\x01", "application/font-woff"},
      {"f.bin", "wOF2", "application/font-woff"},
      {"i.png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"i.gif", "GIF89a..", "image/gif"},
      {"i.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"d.pdf", "%PDF-1.7", "application/pdf"},
      {"i.ico", std::string("\x00\x00\x01\x00\x01\x00", 6), "image/vnd.microsoft.icon"},
      {"i.ico", "plain", "image/vnd.microsoft.icon"},
      {"a.css", "body{}", "text/css"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.txt", "hello", "text/plain"},
      {"a.TXT", "hello", "text/html"},  // extensions compare case-sensitively
      {"control", "hello", "text/html"},
      {"a.x.csv", "a,b", "text/csv"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentTypeFor(c.name, c.bytes), c.type) << c.name;
}

TEST(Decompress, OnlyCompleteValidStreams) {
  // One repeated byte packs into very little, so here a small input has to expand to 300000 bytes.
  const std::string plain(300000, 'q');
  std::string big;
  // The remainders run 0, 7919, 5831 and so on and repeat only after 10007 steps, which keeps the
  // text from packing below the 4096 bytes required next.
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  const std::string packed = brotli(big);
  ASSERT_GT(packed.size(), 4096u);  // worked through in several blocks
  EXPECT_EQ(decompressAsset(packed), big);
  EXPECT_EQ(decompressAsset(brotli(plain)), plain);
  // An empty asset still has a stream of its own and unpacks to "", whereas no bytes at all,
  // checked further down, are not a stream and give nullopt.
  EXPECT_EQ(decompressAsset(brotli("")), "");
  EXPECT_EQ(decompressAsset(packed.substr(0, packed.size() - 1)), std::nullopt);  // truncated
  EXPECT_EQ(decompressAsset(packed + "x"), std::nullopt);                        // trailing bytes
  EXPECT_EQ(decompressAsset(""), std::nullopt);
  EXPECT_EQ(decompressAsset("definitely not brotli"), std::nullopt);
}

}  // namespace
}  // namespace hm::uiserver
