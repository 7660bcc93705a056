// The release server's answer: JSON manifest reading for a platform key,
// RFC 3339 dates, endpoint filling and version ordering.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "check.h"
#include "updater/manifest.h"

using namespace hm::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string platform = in.ConsumeBool() ? "linux-x86_64" : in.ConsumeRandomLengthString(32);
  const std::string body = in.ConsumeRemainingBytesAsString();

  auto result = parseManifest(body, platform);
  if (auto* m = std::get_if<ReleaseManifest>(&result)) {
    // A parsed version prints back to a version that parses to the same one.
    const std::string printed = m->version.str();
    auto again = hm::SemVer::parse(printed);
    FUZZ_CHECK(again);
    FUZZ_CHECK(compareVersions(*again, m->version) == 0);
    FUZZ_CHECK(compareVersions(m->version, m->version) == 0);
    if (m->pubDate) FUZZ_CHECK(!rfc3339Error(*m->pubDate));
    FUZZ_CHECK(!m->url.empty());
  } else {
    FUZZ_CHECK(!std::get<std::string>(result).empty());
  }

  // The body as a date and as an endpoint template.
  (void)rfc3339Error(body);
  const std::string url = fillEndpoint(body, "linux", "x86_64", "1.2.3");
  (void)url;

  // Ordering is antisymmetric for any two texts that parse.
  const std::size_t half = body.size() / 2;
  auto a = hm::SemVer::parse(std::string_view(body).substr(0, half));
  auto b = hm::SemVer::parse(std::string_view(body).substr(half));
  if (a && b) FUZZ_CHECK(compareVersions(*a, *b) == -compareVersions(*b, *a));
  return 0;
}
