// Building the entry a page receives from a resolved service whose names,
// addresses and TXT strings came off the network as arbitrary bytes.
#include <arpa/inet.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "core/text.h"
#include "discovery/mdns_browse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  hm::mdns::ResolvedService s;
  s.fullName = in.ConsumeRandomLengthString(300);
  s.hostName = in.ConsumeRandomLengthString(300);
  s.serviceType = "_velconnect._tcp.local.";
  s.port = in.ConsumeIntegral<std::uint16_t>();
  const int addresses = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < addresses; ++i) {
    const bool v6 = in.ConsumeBool();
    std::uint8_t b[16] = {};
    const auto bytes = in.ConsumeBytes<std::uint8_t>(v6 ? 16 : 4);
    if (!bytes.empty()) std::memcpy(b, bytes.data(), bytes.size());
    s.addresses.push_back(v6 ? hm::mdns::IpAddress::v6(b) : hm::mdns::IpAddress::v4(b));
  }
  while (in.remaining_bytes() > 0 && s.txt.size() < 64) {
    hm::mdns::TxtProperty p;
    p.key = in.ConsumeRandomLengthString(64);
    if (in.ConsumeBool()) p.value = in.ConsumeRandomLengthString(255);
    s.txt.push_back(std::move(p));
  }

  const hm::MdnsEntry e = hm::makeMdnsEntry(s);
  FUZZ_CHECK(e.name == s.fullName && e.host == s.hostName && e.port == s.port);

  // Every address text reads back as the same address, each once.
  std::set<std::string> seen;
  for (const auto& a : e.addresses) {
    FUZZ_CHECK(seen.insert(a).second);
    std::uint8_t back[16] = {};
    const bool v6 = a.find(':') != std::string::npos;
    FUZZ_CHECK(inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), back) == 1);
    bool known = false;
    for (const auto& ip : s.addresses)
      known |= (ip.family == hm::mdns::IpAddress::Family::V6) == v6 && std::memcmp(ip.bytes.data(), back, v6 ? 16 : 4) == 0;
    FUZZ_CHECK(known);
  }
  FUZZ_CHECK(e.addresses.empty() == s.addresses.empty());

  // One property per key, keys and values as valid UTF-8.
  std::set<std::string> keys;
  for (const auto& [k, v] : e.properties) {
    FUZZ_CHECK(keys.insert(k).second);
    FUZZ_CHECK(hm::text::isValidUtf8(k) && hm::text::isValidUtf8(v));
  }

  // The text the page gets is JSON, whatever the bytes were.
  const std::string text = hm::toJson(e).dump();
  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object() && j.size() == 5);
  FUZZ_CHECK(j["port"] == e.port);
  FUZZ_CHECK(j["addresses"].size() == e.addresses.size());
  FUZZ_CHECK(j["properties"].size() == e.properties.size());
  return 0;
}
