#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "uiserver/asset_table.h"

namespace hm::uiserver {

struct Asset {
  std::string bytes;        // plain file bytes
  std::string contentType;  // for the "Content-Type" header
};

// Brotli-decompresses one stored value into a fresh buffer; nullopt when the
// value is not one complete, valid Brotli stream.
std::optional<std::string> decompressAsset(std::string_view compressed);

// The path of a request target: the path of an origin-form or absolute-form
// URI without its query ("/" when empty); the target unchanged when it is not
// a valid URI.
std::string requestPath(std::string_view target);

// Percent-decodes (malformed escapes stay as they are) and replaces byte
// sequences that are not valid UTF-8 with U+FFFD.
std::string percentDecodeLossy(std::string_view text);

// The content type for plain bytes served under a requested name: sniffed
// from the bytes unless the name ends in ".svg", else by extension.
std::string contentTypeFor(std::string_view name, std::string_view bytes);

// A recognised file signature at the start of bytes, or nullopt.
std::optional<std::string_view> sniffContentType(std::string_view bytes);

// Resolves a request path against the table: the name itself, name + ".html",
// name + "/index.html", then "index.html". Writes the fallback line to
// standard error when the name itself is missing. nullopt when nothing can
// be served.
std::optional<Asset> resolveAsset(const AssetTable& table, std::string_view path);

}  // namespace hm::uiserver
