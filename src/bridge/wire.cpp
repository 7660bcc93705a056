#include "bridge/wire.h"

#include <string_view>
#include <vector>

#include "bridge/args.h"
#include "bridge/base64.h"

namespace hm::bridge {
namespace {

void resolve(Json& v, std::vector<std::string_view>& blocks, std::vector<std::optional<std::string>>& taken) {
  if (v.is_object()) {
    if (v.size() == 1 && v.contains("$bytes")) {
      const Json& idx = v["$bytes"];
      if (!idx.is_number_unsigned() || idx.get<uint64_t>() >= blocks.size())
        throw CallError("malformed bridge message: bad byte block reference " + idx.dump());
      const size_t i = idx.get<size_t>();
      if (taken[i]) {
        v = Json::object();
        v["$raw"] = std::move(*taken[i]);
        taken[i].reset();  // a second reference to the same block finds it gone
        return;
      }
      if (!blocks[i].empty() && blocks[i][0] == '@')
        throw CallError("malformed bridge message: byte block " + std::to_string(i) + " is referenced twice");
      v = Json{{"$b64", std::string(blocks[i])}};
      return;
    }
    for (auto& [_, child] : v.items()) resolve(child, blocks, taken);
  } else if (v.is_array()) {
    for (auto& child : v) resolve(child, blocks, taken);
  }
}

struct Extracted {
  std::vector<std::string> lines;
};

void extract(Json& v, Extracted& out, const BlockPark& park) {
  if (v.is_object()) {
    if (v.size() == 1 && v.contains("$raw") && v["$raw"].is_string()) {
      std::string& bytes = v["$raw"].get_ref<std::string&>();
      std::optional<std::string> token;
      if (park && bytes.size() > kBlockInlineMax) token = park(bytes);
      out.lines.push_back(token ? "@" + *token : base64Encode(bytes));
      v = Json{{"$bytes", out.lines.size() - 1}};
      return;
    }
    // A line feed would end the block early and shift every later one: such
    // a text (never Base64) stays in the JSON.
    if (v.size() == 1 && v.contains("$b64") && v["$b64"].is_string() &&
        v["$b64"].get_ref<const std::string&>().find('\n') == std::string::npos) {
      out.lines.push_back(std::move(v["$b64"].get_ref<std::string&>()));
      v = Json{{"$bytes", out.lines.size() - 1}};
      return;
    }
    for (auto& [_, child] : v.items()) extract(child, out, park);
  } else if (v.is_array()) {
    for (auto& child : v) extract(child, out, park);
  }
}

}  // namespace

Json parseWireText(const std::string& text, const BlockTake& take) {
  const size_t nl = text.find('\n');
  std::vector<std::string_view> blocks;
  if (nl != std::string::npos) {
    std::string_view rest(text);
    rest.remove_prefix(nl + 1);
    for (;;) {
      const size_t next = rest.find('\n');
      blocks.push_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  Json v;
  try {
    v = Json::parse(std::string_view(text).substr(0, nl));
  } catch (const Json::exception& e) {  // also a number too large for a double
    throw CallError(std::string("malformed bridge message: ") + e.what());
  }
  std::vector<std::optional<std::string>> taken(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].empty() || blocks[i][0] != '@') continue;
    if (!take) throw CallError("malformed bridge message: this channel carries no parked byte blocks");
    taken[i] = take(std::string(blocks[i].substr(1)));
  }
  resolve(v, blocks, taken);
  return v;
}

std::string toWireText(Json value, const BlockPark& park) {
  Extracted blocks;
  extract(value, blocks, park);
  std::string out = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  size_t total = out.size();
  for (const auto& b : blocks.lines) total += b.size() + 1;
  out.reserve(total);
  for (const auto& b : blocks.lines) {
    out += '\n';
    out += b;
  }
  return out;
}

}  // namespace hm::bridge
