/*
 * Checks data against a Minisign public key and signature, each passed as Base64 of the whole text
 * file. verifyMinisign removes that outer Base64, parses the lines into the two structs, compares
 * key identifiers, then verifies first the signature of the data and then the one that covers the
 * trusted comment. The helpers report failure by throwing, and the exception type picks the prefix
 * of the returned text. Only a result of nullopt means that both signatures matched.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/text.h"

namespace hm::updater {
namespace {

// For the outer layer: the Base64 around a whole file, or decoded bytes that are not UTF-8.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// For what follows the outer layer: file layout, algorithm, key identifier and the signatures. It
// is not related to DecodeError by inheritance, so each catch block sees just its own kind.
struct VerifyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";

// sodium_init gives 1 when the library is already initialised, so only a negative result is a
// failure. The static keeps the first outcome; a failure is not retried.
bool initSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<unsigned char> base64(std::string_view text, bool decodingStage) {
  // Four characters give three bytes; the extra three leave room for an incomplete last group. A
  // key line of 56 characters gets 45 bytes and uses 42.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium can stop at a foreign character and still report
  // success. Comparing that pointer with the end of the text rejects such input. Line breaks are
  // skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\n\r", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    if (decodingStage) throw DecodeError("invalid Base64 text");
    throw VerifyError(kInvalidEncoding);
  }
  out.resize(len);
  return out;
}

std::string decodeText(std::string_view base64Text, const char* what) {
  auto bytes = base64(base64Text, true);
  std::string text(bytes.begin(), bytes.end());
  if (!text::isValidUtf8(text)) throw DecodeError(std::string("the decoded ") + what + " is not UTF-8 text");
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto line : text::split(text, '\n')) out.push_back(trimLine(line));
  return out;
}

struct PublicKey {
  std::array<unsigned char, 8> keyId;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

PublicKey parsePublicKey(const std::string& text) {
  auto ls = lines(text);
  // An optional untrusted comment line, then the key line.
  size_t i = 0;
  if (!ls.empty() && ls[0].rfind("untrusted comment:", 0) == 0) i = 1;
  if (i >= ls.size()) throw VerifyError(kInvalidEncoding);
  auto raw = base64(ls[i], false);
  // Two bytes of algorithm, eight of key identifier and 32 of key make 42. The exact size keeps
  // the fixed offsets below within the buffer.
  if (raw.size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) throw VerifyError(kInvalidEncoding);
  if (raw[0] != 'E' || raw[1] != 'd') throw VerifyError("Unsupported signature algorithm");
  PublicKey pk;
  std::memcpy(pk.keyId.data(), raw.data() + 2, 8);
  std::memcpy(pk.key.data(), raw.data() + 10, pk.key.size());
  return pk;
}

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, 8> keyId;
  std::array<unsigned char, crypto_sign_BYTES> sig;
  std::string trustedComment;
  std::array<unsigned char, crypto_sign_BYTES> globalSig;
};

Signature parseSignature(const std::string& text) {
  auto ls = lines(text);
  // Four lines are the minimum; later ones are ignored.
  if (ls.size() < 4 || ls[0].rfind("untrusted comment:", 0) != 0) throw VerifyError(kInvalidEncoding);
  Signature s;
  auto raw = base64(ls[1], false);
  if (raw.size() != 2 + 8 + crypto_sign_BYTES) throw VerifyError(kInvalidEncoding);
  // The case of the second letter selects the mode: "Ed" signs the data itself, "ED" signs its
  // hash.
  if (raw[0] == 'E' && raw[1] == 'd')
    s.prehashed = false;
  else if (raw[0] == 'E' && raw[1] == 'D')
    s.prehashed = true;
  else
    throw VerifyError("Unsupported signature algorithm");
  std::memcpy(s.keyId.data(), raw.data() + 2, 8);
  std::memcpy(s.sig.data(), raw.data() + 10, s.sig.size());
  const std::string prefix = "trusted comment: ";
  if (ls[2].rfind(prefix, 0) != 0) throw VerifyError(kInvalidEncoding);
  // The prefix is cut off because the global signature covers only the comment text.
  s.trustedComment = ls[2].substr(prefix.size());
  auto global = base64(ls[3], false);
  if (global.size() != crypto_sign_BYTES) throw VerifyError(kInvalidEncoding);
  std::memcpy(s.globalSig.data(), global.data(), global.size());
  return s;
}

}  // namespace

std::optional<std::string> verifyMinisign(std::string_view publicKeyBase64, std::string_view signatureBase64,
                                          std::string_view data, std::string* trustedComment) {
  if (!initSodium()) return "Verify signature error: the crypto library could not be initialised";
  try {
    const std::string keyText = decodeText(publicKeyBase64, "public key");
    const PublicKey pk = parsePublicKey(keyText);
    const std::string sigText = decodeText(signatureBase64, "signature");
    const Signature sig = parseSignature(sigText);
    // Tells a signature made with another key apart from a wrong one, before the data is hashed. A
    // matching identifier proves nothing by itself.
    if (sig.keyId != pk.keyId) throw VerifyError("Unexpected key identifier");

    int rc;
    if (sig.prehashed) {
      // The prehashed mode signs the 64-byte BLAKE2b hash, so the digest must have the maximum
      // size and use no key.
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      rc = crypto_sign_verify_detached(sig.sig.data(), digest.data(), digest.size(), pk.key.data());
    } else {
      rc = crypto_sign_verify_detached(sig.sig.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                       data.size(), pk.key.data());
    }
    if (rc != 0) throw VerifyError("Invalid signature");

    // The global signature covers the signature and the trusted comment.
    std::vector<unsigned char> global(sig.sig.begin(), sig.sig.end());
    // The order is fixed: 64 signature bytes, then the comment. A comment taken from another
    // signature therefore fails the check.
    global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
    if (crypto_sign_verify_detached(sig.globalSig.data(), global.data(), global.size(), pk.key.data()) != 0)
      throw VerifyError("Invalid signature");
    // Written only after both checks, so on failure the caller's string is unchanged. The pointer
    // may be null.
    if (trustedComment) *trustedComment = sig.trustedComment;
  } catch (const DecodeError& e) {
    return "Signature decoding error: " + std::string(e.what());
  } catch (const VerifyError& e) {
    return "Verify signature error: " + std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace hm::updater
