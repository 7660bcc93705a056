#pragma once
// Asking one address directly for its services: a DNS-SD query sent from a
// port other than 5353 to <address>:5353, answered by unicast to that port
// (RFC 6762 6.7). Reaches devices that multicast does not (another subnet,
// multicast filtered).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mdns/engine.h"

namespace hm::mdns {

// What the answers held so far, by lower-case name.
struct UnicastRecords {
  std::vector<std::string> instances;  // full names, as first seen
  struct Srv {
    std::string host;
    uint16_t port = 0;
  };
  std::vector<std::pair<std::string, Srv>> srv;
  std::vector<std::pair<std::string, std::vector<TxtProperty>>> txt;
  std::vector<std::pair<std::string, IpAddress>> addresses;
};

// One record of a response, its rdata read for the types discovery uses
// (PTR, SRV, TXT, A, AAAA); other types are left out.
struct WireRecord {
  uint16_t type = 0;
  std::string owner;                // lower case, with trailing dot
  uint32_t ttl = 0;
  std::vector<std::string> target;  // PTR target or SRV host, as labels
  uint16_t port = 0;                // SRV
  std::vector<TxtProperty> txt;     // TXT, in wire order, empty strings left out
  IpAddress address;                // A or AAAA
};
// Every record of a well-formed response (any id, every section); nullopt for
// a query or for a packet that is not well formed.
std::optional<std::vector<WireRecord>> readResponse(const uint8_t* data, size_t size);
// "a.b." from labels, starting at `from`.
std::string joinLabels(const std::vector<std::string>& labels, size_t from = 0);

std::vector<uint8_t> buildQuery(uint16_t id, const std::vector<std::pair<std::string, uint16_t>>& questions);
// Adds the records of one answer to `into`; false when the packet is not a
// well-formed answer with that id (nothing is added then).
bool parseAnswer(const uint8_t* data, size_t size, uint16_t id, const std::string& serviceType,
                 UnicastRecords& into);
// The services whose SRV and TXT are known; a host without address records
// gets the address that answered.
std::vector<ResolvedService> servicesOf(const UnicastRecords& r, const std::string& serviceType,
                                        const IpAddress& answeredFrom);

// Asks `address` (an IPv4 or IPv6 address as text) for every service of the
// type, waiting at most `timeout`. Throws Error for text that is not an address.
std::vector<ResolvedService> queryAddress(const std::string& address, const std::string& serviceType,
                                          std::chrono::milliseconds timeout);

// What a person typed to add devices: one address, a host name, or a range
// of IPv4 addresses ("10.0.4.10-60", "10.0.4.250-10.0.5.10").
struct AddressTarget {
  enum class Kind { Address, HostName, Range } kind = Kind::Address;
  std::vector<std::string> addresses;  // as text, each once, in order
};
constexpr size_t MAX_RANGE_ADDRESSES = 256;
// A host name is resolved here (the system's resolver, hosts file first).
// Throws Error with words for the person for text that is none of the three,
// a range that is too large, or a name that does not resolve.
AddressTarget expandTarget(const std::string& text);

// At most this many addresses are asked at once, over the whole process.
constexpr unsigned MAX_PARALLEL_QUERIES = 16;
// Asks every address (queryAddress), at most MAX_PARALLEL_QUERIES at once;
// `done` is called as each ends (from worker threads, one call at a time),
// and this returns when all have.
void queryAddresses(const std::vector<std::string>& addresses, const std::string& serviceType,
                    std::chrono::milliseconds timeout,
                    const std::function<void(const std::string& address, std::vector<ResolvedService>)>& done);

}  // namespace hm::mdns
