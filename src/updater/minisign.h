#pragma once
// Minisign signature check (Ed25519, legacy and BLAKE2b-prehashed forms).
#include <optional>
#include <string>
#include <string_view>

namespace hm::updater {

// Checks data against a Base64-encoded Minisign public-key file and a
// Base64-encoded Minisign signature file, including the trusted comment's
// global signature. nullopt when valid, else the failure text:
// "Signature decoding error: ..." or "Verify signature error: ...".
// trustedComment, when given, receives the verified trusted comment.
std::optional<std::string> verifyMinisign(std::string_view publicKeyBase64, std::string_view signatureBase64,
                                          std::string_view data, std::string* trustedComment = nullptr);

}  // namespace hm::updater
