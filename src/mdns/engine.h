#pragma once
// The mDNS / DNS-SD engine as the rest of the host sees it: browse a service
// type into a stream of discovery events, stop a browse. One implementation
// (avahi_engine.cpp) runs the embedded Avahi stack on a thread of its own.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace hm::mdns {

// Every failure of the engine: creation, browse, stop. what() is the engine's text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct IpAddress {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<uint8_t, 16> bytes{};  // V4 uses the first four

  static IpAddress v4(const uint8_t* b);
  static IpAddress v6(const uint8_t* b);
  // Dotted decimal, or RFC 5952 compressed lower-case for IPv6.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
  auto operator<=>(const IpAddress&) const = default;
};

// One TXT string: the key, and the value bytes when the string holds "=".
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtProperty&) const = default;
};

struct ResolvedService {
  std::string fullName;  // "<instance>.<type>.<domain>."
  std::string serviceType;
  std::string hostName;  // SRV target, with trailing dot
  uint16_t port = 0;
  std::vector<IpAddress> addresses;  // each once
  std::vector<TxtProperty> txt;      // in record (wire) order
  bool operator==(const ResolvedService&) const = default;
};

struct SearchStarted { std::string text; };
struct ServiceFound { std::string type; std::string fullName; };
struct ServiceResolved { ResolvedService service; };
struct ServiceRemoved { std::string type; std::string fullName; };
struct SearchStopped { std::string type; };

using Event = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// Diagnostic rendering of an event: its kind and fields.
std::string describe(const Event&);

// The receiving end of one browse. Thread-safe; one consumer is expected.
class EventStream {
 public:
  // Blocks for the next event; nullopt once the stream is closed and drained.
  std::optional<Event> next();

  // Engine side.
  void push(Event e);
  void close();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  bool closed_ = false;
};

struct Settings {
  // Cache entries per network interface; a device needs four to eight
  // (PTR, SRV, TXT and its addresses): room for 2000 and more.
  unsigned cacheEntriesMax = 32768;
  // Quiet time before a change is reported, so that records that arrive
  // in several packets make one event. A service seen whole for the first
  // time (SRV, TXT, an address, every cached address) does not wait.
  unsigned settleMillis = 30;
  // The interfaces to browse on, by name; empty: every usable one.
  std::vector<std::string> interfaces;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Starts browsing a type such as "_velconnect._tcp.local."; a running
  // browse of the same type is stopped first. Throws Error.
  virtual std::shared_ptr<EventStream> browse(const std::string& serviceType) = 0;
  // Ends the browse of a type; its stream then delivers SearchStopped and
  // closes. Does nothing when no browse of that type runs.
  virtual void stopBrowse(const std::string& serviceType) = 0;
  // Looks again from an empty cache, on the same stream: a service that
  // answers within `settle` and is unchanged is not reported again, one
  // reported before that does not answer by then is reported removed.
  // Returns false when no browse of that type runs. Throws Error.
  virtual bool rescan(const std::string& serviceType, std::chrono::milliseconds settle) = 0;
  // Browses on these interfaces only from now on (empty: every usable one).
  // Running browses start over as with rescan, so what is no longer seen is
  // reported removed after `settle`. Throws Error.
  virtual void setInterfaces(const std::vector<std::string>& names, std::chrono::milliseconds settle) = 0;
};

// One network interface as the engine may use it.
struct InterfaceInfo {
  std::string name;
  std::vector<std::string> addresses;  // IPv4 and IPv6, as text
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  bool used = false;  // up, multicast (or loopback), with an address, and chosen
};

// Whether mDNS can work here, as far as this machine can tell on its own.
struct NetworkCheck {
  std::string id;     // "interface", "ipv4", "route", "port"
  bool ok = false;
  std::string detail; // what was found, in words
};

struct NetworkStatus {
  std::vector<InterfaceInfo> interfaces;
  std::vector<NetworkCheck> checks;
};

// Reads the interfaces and makes the checks (no packet is sent).
NetworkStatus networkStatus();
// The engine's choice of interfaces (empty: all), which `used` follows; the
// engine sets it whenever it takes a choice.
void noteInterfaceChoice(const std::vector<std::string>& names);
// Whether the engine had to give up IPv4 because another program holds
// UDP 5353 exclusively (it says so only in its log).
bool ipv4SocketRefused();

// Sends the Avahi library's own log lines to the app's log (the engine does
// this when it is created).
void routeAvahiLog();

// The embedded Avahi engine with its own thread. Throws Error.
std::unique_ptr<Engine> createAvahiEngine(const Settings& settings = {});

}  // namespace hm::mdns
