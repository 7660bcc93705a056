/*
 * Turns a request target into the bytes and content type to answer with. requestPath cuts the
 * target down to its path, and resolveAsset takes a path, decodes it into a name, and tries that
 * name and then its fallbacks as keys in the AssetTable. A hit is decompressed into a new string,
 * and contentTypeFor labels it from the bytes or the name. The functions share no mutable state;
 * each result depends on the arguments alone, and the one side effect is the fallback line on
 * standard error.
 */
#include "uiserver/asset_lookup.h"

#include <brotli/decode.h>

#include <array>
#include <cstdio>
#include <memory>

#include "core/text.h"

namespace hm::uiserver {

namespace {

// Size of both the input pieces handed to the decoder and the output buffer it fills.
constexpr std::size_t kBlock = 4096;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters allowed in a request target (RFC 3986 pchar, "/" and "?"); a
// "%" must start a complete escape.
bool validTargetChars(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case '~':                          // unreserved
      case '!': case '$': case '&': case '\'': case '(': case ')':     // sub-delims
      case '*': case '+': case ',': case ';': case '=':
      case ':': case '@': case '/': case '?':
        continue;
      case '%':
        // Both digits must lie inside the target: in "/a%4" the "%" is at 2 and the size is 4, so
        // 2 + 2 < 4 fails and the target is refused.
        if (i + 2 < t.size() && text::hexValue(t[i + 1]) >= 0 && text::hexValue(t[i + 2]) >= 0) {
          i += 2;
          continue;
        }
        return false;
      default:
        return false;
    }
  }
  return true;
}

// Without a "?" find gives npos, and substr then keeps the whole text.
std::string_view beforeQuery(std::string_view s) { return s.substr(0, s.find('?')); }

// C0 controls and DEL from a request would otherwise reach the terminal or
// forge extra lines; they are shown escaped.
std::string printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Taken as unsigned so that UTF-8 bytes from 0x80 up pass through; as negative chars they would
  // compare below 0x20 and be escaped. A line feed comes out as the four characters \x0a.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void writeFallbackLine(std::string_view name) {
  const std::string shown = printable(name);
  // One write per line so that lines from parallel requests do not interleave.
  const std::string line = "Asset `" + shown + "` not found; fallback to " + shown + ".html\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<std::string> decompressAsset(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, kBlock> block;
  const auto* data = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t fed = 0;
  const std::uint8_t* nextIn = data;
  std::size_t availIn = 0;
  for (;;) {
    // Refills only once the decoder has used up the last piece: 10000 bytes go in as 4096, 4096
    // and 1808. After that availIn stays 0 while later rounds drain the remaining output.
    if (availIn == 0 && fed < compressed.size()) {
      nextIn = data + fed;
      availIn = std::min(kBlock, compressed.size() - fed);
      fed += availIn;
    }
    std::uint8_t* nextOut = block.data();
    std::size_t availOut = block.size();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
    // Appended before the result is looked at, because the call that reports success can also
    // deliver the last bytes.
    out.append(reinterpret_cast<const char*>(block.data()), block.size() - availOut);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the value is damaged.
        if (availIn != 0 || fed != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Without this check a stream that stops early would loop forever, asking for input that
        // never comes. An empty value ends here too.
        if (fed == compressed.size() && availIn == 0) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

std::string requestPath(std::string_view target) {
  if (!target.empty() && validTargetChars(target)) {
    if (target.front() == '/') {  // origin-form
      std::string_view path = beforeQuery(target);
      return path.empty() ? "/" : std::string(path);
    }
    // absolute-form: scheme "://" authority path-abempty [ "?" query ]
    std::size_t i = 0;
    if (isAlpha(target[0])) {
      i = 1;
      while (i < target.size() &&
             (isAlpha(target[i]) || isDigit(target[i]) || target[i] == '+' || target[i] == '-' ||
              target[i] == '.'))
        ++i;
      if (target.substr(i, 3) == "://") {
        std::string_view rest = target.substr(i + 3);
        const std::size_t end = rest.find_first_of("/?");
        std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        path = beforeQuery(path);
        return path.empty() ? "/" : std::string(path);
      }
    }
  }
  return std::string(target);
}

// Decoding comes first because escapes such as "%FF" can themselves produce invalid UTF-8, which
// the second step then replaces.
std::string percentDecodeLossy(std::string_view text) {
  return text::toValidUtf8(text::percentDecode(text), text::Replace::MaximalSubpart);
}

std::optional<std::string_view> sniffContentType(std::string_view bytes) {
  // HTML and XML markers may follow white space; HTML is matched without
  // regard to letter case and must end with a space or ">".
  std::size_t ws = 0;
  while (ws < bytes.size() && (bytes[ws] == '\t' || bytes[ws] == '\n' || bytes[ws] == '\f' ||
                               bytes[ws] == '\r' || bytes[ws] == ' '))
    ++ws;
  const std::string_view text = bytes.substr(ws);
  static constexpr std::string_view kHtmlMarkers[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",   "<BR",  "<P", "<!--"};
  for (std::string_view m : kHtmlMarkers) {
    // The strict size comparison guarantees a character after the marker. That character keeps
    // "<A" from matching "<ARTICLE>".
    if (text.size() > m.size() && hm::text::equalsIgnoringAsciiCase(text.substr(0, m.size()), m) &&
        (text[m.size()] == ' ' || text[m.size()] == '>'))
      return "text/html";
  }
  if (text.starts_with("<?xml")) return "text/xml";

  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of each magic. The icon's begins with a zero byte, so a
  // view built from a plain C string would be empty and match all input. These are compared with
  // bytes, not text: white space before them is not skipped.
  static constexpr Signature kSignatures[] = {
      {"%PDF-"sv, "application/pdf"sv},
      {"\x89PNG\r\n\x1a\n"sv, "image/png"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
      {"wOFF"sv, "application/font-woff"sv},
      {"wOF2"sv, "application/font-woff"sv},
  };
  for (const Signature& s : kSignatures) {
    if (bytes.starts_with(s.magic)) return s.type;
  }
  return std::nullopt;
}

std::string contentTypeFor(std::string_view name, std::string_view bytes) {
  // An SVG file may open with "<?xml", which sniffing would report as text/xml, so its name
  // decides instead.
  if (!name.ends_with(".svg")) {
    if (auto sniffed = sniffContentType(bytes); sniffed && *sniffed != "text/plain")
      return std::string(*sniffed);
  }
  // A name without a dot is compared whole, so "css" counts as that extension. The comparison is
  // case-sensitive.
  const std::size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  struct Mapping {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Mapping kByExtension[] = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Mapping& m : kByExtension) {
    if (m.ext == ext) return std::string(m.type);
  }
  // Extensionless page names such as "settings" end up here when their bytes were not recognised.
  return "text/html";
}

std::optional<Asset> resolveAsset(const AssetTable& table, std::string_view path) {
  std::string_view p = path;
  // Only one slash is removed, so "/docs/" and "/docs" look up the same name, while "/" becomes
  // empty and selects index.html.
  if (p.ends_with('/')) p.remove_suffix(1);
  const std::string decoded = percentDecodeLossy(p);
  // The first character is dropped without being checked; callers are expected to pass a path that
  // starts with "/".
  const std::string name = decoded.empty() ? std::string("index.html") : decoded.substr(1);

  const auto load = [&](const std::string& candidate) -> std::optional<std::string> {
    // Table keys carry a leading "/", so one is added unless the name still has its own, as "/a"
    // does after "//a".
    const std::string key = candidate.starts_with('/') ? candidate : "/" + candidate;
    const AssetEntry* entry = table.find(key);
    if (!entry) return std::nullopt;
    // A stored value that fails to decompress looks the same as a missing key, so the search moves
    // on to the next candidate.
    return decompressAsset(entry->compressed);
  };

  std::optional<std::string> bytes = load(name);
  if (!bytes) {
    // Written once, before the fallbacks are tried, whichever of them succeeds. For "/docs" the
    // keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
    writeFallbackLine(name);
    bytes = load(name + ".html");
    if (!bytes) bytes = load(name + "/index.html");
    if (!bytes) bytes = load("index.html");
  }
  if (!bytes) return std::nullopt;
  Asset asset;
  // Uses the requested name, not the fallback that supplied the bytes. It has to run before the
  // move below, which empties the source.
  asset.contentType = contentTypeFor(name, *bytes);
  asset.bytes = std::move(*bytes);
  return asset;
}

}  // namespace hm::uiserver
