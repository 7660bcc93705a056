#include "bridge/wire.h"

#include <string_view>
#include <vector>

#include "bridge/args.h"

namespace hm::bridge {
namespace {

void resolve(Json& v, std::vector<std::string_view>& blocks) {
  if (v.is_object()) {
    if (v.size() == 1 && v.contains("$bytes")) {
      const Json& idx = v["$bytes"];
      if (!idx.is_number_unsigned() || idx.get<uint64_t>() >= blocks.size())
        throw CallError("malformed bridge message: bad byte block reference " + idx.dump());
      v = Json{{"$b64", std::string(blocks[idx.get<size_t>()])}};
      return;
    }
    for (auto& [_, child] : v.items()) resolve(child, blocks);
  } else if (v.is_array()) {
    for (auto& child : v) resolve(child, blocks);
  }
}

void extract(Json& v, std::vector<std::string>& blocks) {
  if (v.is_object()) {
    // A line feed would end the block early and shift every later one: such
    // a text (never Base64) stays in the JSON.
    if (v.size() == 1 && v.contains("$b64") && v["$b64"].is_string() &&
        v["$b64"].get_ref<const std::string&>().find('\n') == std::string::npos) {
      blocks.push_back(std::move(v["$b64"].get_ref<std::string&>()));
      v = Json{{"$bytes", blocks.size() - 1}};
      return;
    }
    for (auto& [_, child] : v.items()) extract(child, blocks);
  } else if (v.is_array()) {
    for (auto& child : v) extract(child, blocks);
  }
}

}  // namespace

Json parseWireText(const std::string& text) {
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
  resolve(v, blocks);
  return v;
}

std::string toWireText(Json value) {
  std::vector<std::string> blocks;
  extract(value, blocks);
  std::string out = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  size_t total = out.size();
  for (const auto& b : blocks) total += b.size() + 1;
  out.reserve(total);
  for (const auto& b : blocks) {
    out += '\n';
    out += b;
  }
  return out;
}

}  // namespace hm::bridge
