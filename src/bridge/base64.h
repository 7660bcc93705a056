#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace hm::bridge {
std::string base64Encode(std::string_view bytes);
// nullopt on a character outside the alphabet or a bad length.
std::optional<std::string> base64Decode(std::string_view text);
}  // namespace hm::bridge
