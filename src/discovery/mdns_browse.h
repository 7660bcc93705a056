#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/api.h"
#include "mdns/engine.h"

namespace hm {

// Browses for the maker's devices and emits MDNS_SCAN_ADD / MDNS_SCAN_REMOVE
// from the invoking window; answers only when the browse ends.
bridge::Answer mdnsBrowse(const bridge::Call& call, bridge::Emitter& emitter);

// Looks again for the running browse from an empty cache: a device still
// there stays listed without a new event, one gone without a goodbye gets
// MDNS_SCAN_REMOVE once the answers had RESCAN_SETTLE to come in. Fails with
// "No browse is running" when there is none to renew.
bridge::Answer mdnsRescan(const bridge::Call& call, bridge::Emitter& emitter);
constexpr std::chrono::milliseconds RESCAN_SETTLE{3000};

// The interfaces the engine browses on and what could keep it from seeing
// devices: {"browsing", "interfaces": [{"name", "addresses", "up",
// "multicast", "loopback", "used"}], "checks": [{"id", "ok", "detail"}]}.
bridge::Answer mdnsStatus(const bridge::Call& call, bridge::Emitter& emitter);

// Browses on the given interfaces only ({"interfaces": [names]}, empty: all
// of them), as listed by the system; answers {"interfaces": [names]}. The
// page keeps the choice in INTERFACES_SETTING.
bridge::Answer mdnsSetInterfaces(const bridge::Call& call, bridge::Emitter& emitter);
constexpr const char* INTERFACES_SETTING = "discovery.interfaces";
constexpr size_t MAX_INTERFACES = 64;
// Takes the kept choice from the page's settings (all of them, as the
// settings service reads them) for the engine that mdnsStartEarly creates.
void mdnsInterfacesAtStart(const bridge::Json& settings);

// Asks directly for the maker's devices ({"address": text}: an address, a
// host name or an IPv4 range, see mdns::expandTarget): each device that
// answers is emitted once as MDNS_SCAN_ADD from the invoking window, and the
// answer says {"address", "kind": "address"|"name"|"range", "names",
// "answered": [{"address", "names"}], "silent": [addresses]};
// "No device at <text> answered" when none did.
bridge::Answer mdnsQueryAddress(const bridge::Call& call, bridge::Emitter& emitter);
constexpr std::chrono::milliseconds ADDRESS_QUERY_TIMEOUT{3000};

// Starts the engine and a browse of SERVICE_TYPE() in the background, so
// that devices are found while the window loads. The first mdns_browse call
// takes that browse over and delivers everything it gathered, in order; one
// that never comes lets it end after a while (the engine's cache stays).
void mdnsStartEarly();

// The only service type ever browsed.
const std::string& SERVICE_TYPE();

// One resolved service as the page receives it.
struct MdnsEntry {
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> addresses;
  std::vector<std::pair<std::string, std::string>> properties;  // one per key
};

MdnsEntry makeMdnsEntry(const mdns::ResolvedService& s);
// {"name","host","port","addresses","properties"} in this order; names
// that are not valid UTF-8 are repaired (U+FFFD), so the value always
// serialises.
bridge::Json toJson(const MdnsEntry& e);

// A TXT value as text: its bytes when they are valid UTF-8, else "".
std::string txtValueText(const std::optional<std::string>& value);
// A TXT key as text: invalid UTF-8 sequences become U+FFFD, since JSON
// cannot carry them.
std::string txtKeyText(const std::string& key);

// Test seam: forget the process-wide engine and browse flag, and create the
// engine with the given factory from now on (none: the program's own, which
// takes the choice of mdnsInterfacesAtStart). Never used by the program.
// earlyWait: how long an early browse waits for its first call.
void mdnsBrowseResetForTests(std::function<std::unique_ptr<mdns::Engine>()> factory,
                             std::chrono::milliseconds earlyWait = std::chrono::minutes(2));
bool mdnsStartedForTests();

}  // namespace hm
