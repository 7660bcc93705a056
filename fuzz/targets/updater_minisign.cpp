// Minisign public-key and signature files as they come from the settings and
// the release server. The input holds the decoded texts; most runs Base64-
// encode them here so that mutations reach the line parsing, some pass the
// bytes on as they are to attack the Base64 stage.
#include <sodium.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.h"
#include "updater/minisign.h"

namespace {

std::string toBase64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool rawKey = in.ConsumeProbability<float>() < 0.1f;
  const bool rawSig = in.ConsumeProbability<float>() < 0.1f;
  const std::string key = in.ConsumeRandomLengthString(512);
  const std::string sig = in.ConsumeRandomLengthString(1024);
  const std::string signedData = in.ConsumeRemainingBytesAsString();

  auto result = hm::updater::verifyMinisign(rawKey ? key : toBase64(key), rawSig ? sig : toBase64(sig), signedData);
  static const bool verbose = std::getenv("HM_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "result: %s\n", result ? result->c_str() : "success");
  if (result) {
    FUZZ_CHECK(startsWith(*result, "Signature decoding error: ") || startsWith(*result, "Verify signature error: "));
  }
  return 0;
}
