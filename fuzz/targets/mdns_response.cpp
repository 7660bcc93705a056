// A packet off the network read as an mDNS response, then kept as heard
// records and looked up, as the engine does with every packet of the group.
#include <cstdint>
#include <string>

#include "check.h"
#include "mdns/heard.h"
#include "mdns/unicast_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string type = "_velconnect._tcp.local.";
  auto records = hm::mdns::readResponse(data, size);
  hm::mdns::UnicastRecords unicast;
  const bool answered = size >= 2 && hm::mdns::parseAnswer(data, size, std::uint16_t(data[0] << 8 | data[1]), type, unicast);
  FUZZ_CHECK(!answered || records);
  if (!records) return 0;
  hm::mdns::HeardRecords heard(64);
  const auto now = hm::mdns::HeardRecords::Clock::now();
  heard.add(*records, now);
  FUZZ_CHECK(heard.names() <= 64);
  for (const auto& r : *records) {
    auto s = heard.service(r.owner, type, now);
    if (s) FUZZ_CHECK(!s->addresses.empty() && s->fullName == r.owner);
    const auto* txt = heard.txt(r.owner, now);
    FUZZ_CHECK(!s || (txt && *txt == s->txt));
  }
  return 0;
}
