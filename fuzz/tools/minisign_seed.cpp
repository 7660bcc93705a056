// Writes a seed for the Minisign target: a fresh key pair's public-key file,
// a valid signature file (legacy "Ed" or prehashed "ED") and the signed data,
// laid out as the target reads its input.
//   minisign_seed OUT [prehashed]
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string b64(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The target's string reader ends a string at a backslash followed by any
// other byte; a literal backslash is doubled.
std::string field(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\\') out += c;
  }
  return out + "\\x";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || sodium_init() < 0) return 2;
  const bool prehashed = argc > 2 && std::strcmp(argv[2], "prehashed") == 0;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(id, sizeof id);

  std::string keyBlob = "Ed";
  keyBlob.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(pk), sizeof pk);
  const std::string keyFile = "untrusted comment: minisign public key\n" +
                              b64(reinterpret_cast<const unsigned char*>(keyBlob.data()), keyBlob.size()) + "\n";

  const std::string data = "update archive bytes";
  unsigned char sig[crypto_sign_BYTES];
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
  }
  const std::string trusted = "timestamp:1700000000\tfile:App.tar.gz";
  std::string global(reinterpret_cast<char*>(sig), sizeof sig);
  global += trusted;
  unsigned char globalSig[crypto_sign_BYTES];
  crypto_sign_detached(globalSig, nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk);

  std::string sigBlob = prehashed ? "ED" : "Ed";
  sigBlob.append(reinterpret_cast<char*>(id), 8).append(reinterpret_cast<char*>(sig), sizeof sig);
  const std::string sigFile = "untrusted comment: signature from minisign secret key\n" +
                              b64(reinterpret_cast<const unsigned char*>(sigBlob.data()), sigBlob.size()) +
                              "\ntrusted comment: " + trusted + "\n" + b64(globalSig, sizeof globalSig) + "\n";

  // Two probabilities read from the end: 0xFF bytes mean "encode here".
  std::ofstream(argv[1], std::ios::binary) << field(keyFile) << field(sigFile) << data << std::string(8, '\xff');
  return 0;
}
