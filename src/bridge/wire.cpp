/*
 * Converts between JSON values holding binary data and the wire text of one JSON line followed by
 * block lines. On the way out, toWireText lets extract replace each binary value with an index and
 * collect its line, then joins the lines behind the JSON. On the way in, takeParkedBlocks claims
 * the parked bytes first, then parseWireText parses the first line and resolve puts the bytes
 * back. Both walks are recursive, change the value in place and treat keys beginning with a dollar
 * sign in mirrored ways.
 */
#include "bridge/wire.h"

#include <string_view>

#include "bridge/args.h"
#include "bridge/base64.h"
#include "core/memory.h"

namespace hm::bridge {
namespace {

constexpr const char* kBlockKey = "$bytes";
// Binary subtype of parkedBlockRef: the token's characters.
constexpr std::uint64_t kParkedSubtype = 0x6870;

bool dollar(const std::string& key) { return !key.empty() && key[0] == '$'; }

Json binaryOf(std::string_view bytes) { return Json::binary(bytesContainer(bytes)); }

// The views point into text, which must outlive them. No line feed means no blocks, while a
// trailing one means an empty last block: "{}" plus a line feed yields one block of length zero,
// the form empty bytes take.
std::vector<std::string_view> blockLines(const std::string& text) {
  std::vector<std::string_view> blocks;
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return blocks;
  std::string_view rest(text);
  rest.remove_prefix(nl + 1);
  for (;;) {
    const size_t next = rest.find('\n');
    blocks.push_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return blocks;
}

void resolve(Json& v, const std::vector<std::string_view>& blocks, TakenBlocks& taken, BytePins* pins) {
  if (v.is_object()) {
    if (v.size() == 1 && v.contains(kBlockKey)) {
      const Json& idx = v[kBlockKey];
      // Negative and fractional indexes fail the unsigned test. With two blocks, 0 and 1 pass and
      // 2 is refused.
      if (!idx.is_number_unsigned() || idx.get<uint64_t>() >= blocks.size())
        throw CallError("malformed bridge message: bad byte block reference " + idx.dump());
      // Copied out because idx lives inside v, which is overwritten below.
      const size_t i = idx.get<size_t>();
      if (taken[i]) {
        // Referred to rather than copied; the call holds it until it has answered.
        if (pins) pins->push_back(pinBytes(std::move(taken[i]), &v));
        else v = binaryOf(*taken[i]);
        taken[i].reset();  // a second reference to the same block finds it gone
        return;
      }
      // parseWireText has checked that every "@" line came with its bytes, so finding none here
      // means an earlier reference used them. Inline blocks may be referenced repeatedly, as each
      // reference decodes the line again.
      if (!blocks[i].empty() && blocks[i][0] == '@')
        throw CallError("malformed bridge message: byte block " + std::to_string(i) + " is referenced twice");
      auto bytes = base64Decode(blocks[i]);
      if (!bytes) throw CallError("malformed bridge message: byte block " + std::to_string(i) + " is no Base64");
      v = binaryOf(*bytes);
      return;
    }
    bool escaped = false;
    for (auto& [key, child] : v.items()) {
      if (dollar(key)) {
        // "$$x" passes, while "$" and "$x" are refused. So is "$bytes" beside other keys, since
        // only a single-key object counts as a block reference.
        if (key.size() < 2 || key[1] != '$')
          throw CallError("malformed bridge message: the key " + Json(key).dump() + " is not escaped");
        escaped = true;
      }
      resolve(child, blocks, taken, pins);
    }
    if (escaped) {
      // Keys cannot be renamed in place, so the object is rebuilt once its children are resolved;
      // "$$x" becomes "$x".
      Json out = Json::object();
      for (auto& [key, child] : v.items()) out[dollar(key) ? key.substr(1) : key] = std::move(child);
      v = std::move(out);
    }
  } else if (v.is_array()) {
    for (auto& child : v) resolve(child, blocks, taken, pins);
  }
}

void extract(Json& v, std::vector<std::string>& lines, const BlockPark& park) {
  // Tested before other binary values, or the token's characters would go out as Base64 data.
  if (v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kParkedSubtype) {
    const auto& t = v.get_binary();
    lines.push_back("@" + std::string(t.begin(), t.end()));
    v = Json{{kBlockKey, lines.size() - 1}};
    return;
  }
  if (auto held = pinnedBytes(v)) v = binaryOf(*held);  // a reference goes out as the bytes
  if (v.is_binary()) {
    auto& bin = v.get_binary();
    std::optional<std::string> token;
    // Exactly 65536 bytes stay inline; 65537 are offered to park.
    if (park && bin.size() > kBlockInlineMax) {
      // The transport keeps text buffers: one copy, the JSON's freed at once.
      std::string bytes;
      bytes.reserve(bin.size());
      prepareForFill(bytes.data(), bin.size());
      bytes.assign(bin.begin(), bin.end());
      Json::binary_t::container_type().swap(bin);
      token = park(bytes);
      // When park declines, the copy is what gets encoded, because the JSON's own buffer is
      // already released.
      lines.push_back(token ? "@" + *token : base64Encode(bytes));
    } else {
      lines.push_back(base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
    }
    // The index is that of the line just added, so the third block gets 2. Returning at once keeps
    // this marker key from being escaped.
    v = Json{{kBlockKey, lines.size() - 1}};
    return;
  }
  if (v.is_object()) {
    bool escape = false;
    for (auto& [key, child] : v.items()) {
      escape = escape || dollar(key);
      extract(child, lines, park);
    }
    if (escape) {
      Json out = Json::object();
      // Data that happens to be {"$bytes": 0} leaves as {"$$bytes": 0} and cannot be read as a
      // reference.
      for (auto& [key, child] : v.items()) out[dollar(key) ? "$" + key : key] = std::move(child);
      v = std::move(out);
    }
  } else if (v.is_array()) {
    for (auto& child : v) extract(child, lines, park);
  }
}

Json parseJsonLine(const std::string& text) {
  try {
    // JSON strings cannot hold a raw line feed, so the first one ends the JSON. Without one, the
    // whole text is parsed.
    return Json::parse(std::string_view(text).substr(0, text.find('\n')));
  } catch (const Json::exception& e) {  // also a number too large for a double
    throw CallError(std::string("malformed bridge message: ") + e.what());
  }
}

}  // namespace

Json parkedBlockRef(const std::string& token) {
  return Json::binary(Json::binary_t::container_type(token.begin(), token.end()), kParkedSubtype);
}

TakenBlocks takeParkedBlocks(const std::string& text, const BlockTake& take) {
  const auto blocks = blockLines(text);
  TakenBlocks taken(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].empty() || blocks[i][0] != '@') continue;
    if (!take) throw CallError("malformed bridge message: this channel carries no parked byte blocks");
    taken[i] = take(std::string(blocks[i].substr(1)));
  }
  return taken;
}

// Taken must come from this same text, as entries are matched to block lines by index. It is
// passed by value because resolve empties it.
Json parseWireText(const std::string& text, TakenBlocks taken, BytePins* pins) {
  const auto blocks = blockLines(text);
  if (taken.size() != blocks.size()) throw CallError("malformed bridge message: byte blocks do not match");
  for (size_t i = 0; i < blocks.size(); ++i)
    if (!blocks[i].empty() && blocks[i][0] == '@' && !taken[i])
      throw CallError("malformed bridge message: byte block " + std::to_string(i) + " was not taken");
  Json v = parseJsonLine(text);
  resolve(v, blocks, taken, pins);
  return v;
}

Json parseWireText(const std::string& text, const BlockTake& take) {
  return parseWireText(text, takeParkedBlocks(text, take));
}

std::string toWireText(Json value, const BlockPark& park) {
  std::vector<std::string> lines;
  // Must run before the dump: it fills lines and leaves no binary value for the JSON writer.
  extract(value, lines, park);
  std::string out = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // One extra byte per block for its line feed: 20 characters of JSON with blocks of 8 and 4 make
  // 34.
  size_t total = out.size();
  for (const auto& b : lines) total += b.size() + 1;
  out.reserve(total);
  for (const auto& b : lines) {
    out += '\n';
    out += b;
  }
  return out;
}

}  // namespace hm::bridge
