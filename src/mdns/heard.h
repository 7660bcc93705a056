#pragma once
// Records heard on the link in mDNS responses, additional records included.
// A responder that announces many services splits a large answer across
// packets, answers first: the packets after carry only additional records,
// which the engine's cache drops as invalid responses, so it has to ask for
// SRV, TXT and addresses again and waits out the responder's one-second
// multicast limit twice. What was heard lets a browse report such services
// as soon as their records have gone by. Bounded: names over the limit are
// not kept, and every record lapses with its TTL.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mdns/engine.h"
#include "mdns/unicast_query.h"

namespace hm::mdns {

class HeardRecords {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HeardRecords(size_t maxNames = 16384) : maxNames_(maxNames) {}

  // Takes the SRV, TXT, A and AAAA records of one response; a record with
  // TTL 0 (a goodbye) drops what was heard for it.
  void add(const std::vector<WireRecord>& records, Clock::time_point now = Clock::now());
  // The service as heard, when its SRV, its TXT and an address of its host
  // are all known and current. `fullName` as "<instance>.<type>.<domain>.".
  std::optional<ResolvedService> service(const std::string& fullName, const std::string& serviceType,
                                         Clock::time_point now = Clock::now()) const;
  // The TXT record last heard for a service, while current.
  const std::vector<TxtProperty>* txt(const std::string& fullName, Clock::time_point now = Clock::now()) const;
  void clear();
  size_t names() const { return srv_.size() + txt_.size() + addresses_.size(); }

 private:
  struct Srv {
    std::string host;
    uint16_t port = 0;
    Clock::time_point until;
  };
  struct Txt {
    std::vector<TxtProperty> props;
    Clock::time_point until;
  };
  bool roomFor(Clock::time_point now);

  size_t maxNames_;
  Clock::time_point nextSweep_{};
  std::map<std::string, Srv> srv_;
  std::map<std::string, Txt> txt_;
  std::map<std::string, std::map<IpAddress, Clock::time_point>> addresses_;
};

}  // namespace hm::mdns
