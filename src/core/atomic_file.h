#pragma once
// Replacing a file so that a crash or a power cut leaves either the old
// contents or the new ones, never a mix.
#include <filesystem>
#include <string_view>

namespace hm {

// Writes bytes to a temporary file beside target, syncs it, renames it over
// target and syncs the folder. Throws std::runtime_error
// ("path: <path>: <reason>") on failure; target is then as it was.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace hm
