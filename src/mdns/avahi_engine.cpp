// The embedded Avahi stack (libavahi-core) on its own event loop thread
// (event_loop.h): no daemon, no D-Bus. All Avahi objects are touched only on
// that thread or under the loop's lock.
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "logging/log.h"
#include "mdns/engine.h"
#include "mdns/event_loop.h"
#include "mdns/heard.h"
#include "mdns/unicast_query.h"

namespace hm::mdns {
namespace {

constexpr std::string_view kLogTarget = "mdns";
// The lookups of instances reported from what was heard wait for a pause
// this long in a burst of new instances, at most kLookupDelayMaxMillis.
constexpr unsigned kLookupDelayMillis = 20;
constexpr unsigned kLookupDelayMaxMillis = 500;

std::atomic<bool>& ipv4Refused() {
  static std::atomic<bool> refused{false};
  return refused;
}

void avahiLog(AvahiLogLevel level, const char* txt) {
  const std::string_view t(txt);
  // The engine's only word that another program holds UDP 5353 exclusively:
  // it goes on with IPv6 alone.
  if (t.find("IPv6 only mode") != std::string_view::npos) ipv4Refused() = true;
  // Avahi warns whenever another program has the port open, which on a
  // desktop is the system's own mDNS daemon: both sockets then get every
  // multicast packet, and discovery works beside it (tests/mdns). Not a
  // fault; if the port cannot be shared after all, the lines that follow say so.
  constexpr std::string_view other = "Detected another ";
  auto p = t.find(other);
  if (p != std::string_view::npos && t.find(" mDNS stack running on this host") != std::string_view::npos) {
    auto family = t.substr(p + other.size(), 4);  // "IPv4" or "IPv6"
    log::info(kLogTarget,
              "Another mDNS responder has UDP port 5353 open on this computer ({}), usually its own mDNS service, "
              "as on most desktops: sharing the port with it",
              family);
    return;
  }
  switch (level) {
    case AVAHI_LOG_ERROR: log::error(kLogTarget, "{}", txt); break;
    case AVAHI_LOG_WARN: log::warn(kLogTarget, "{}", txt); break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO: log::info(kLogTarget, "{}", txt); break;
    default: log::debug(kLogTarget, "{}", txt); break;
  }
}

// "_velconnect._tcp.local." -> ("_velconnect._tcp", "local")
std::pair<std::string, std::string> splitType(const std::string& full) {
  std::string s = full;
  if (!s.empty() && s.back() == '.') s.pop_back();
  for (const char* proto : {"._tcp", "._udp"}) {
    auto pos = s.find(proto);
    if (pos == std::string::npos || pos == 0) continue;
    auto end = pos + std::strlen(proto);
    std::string type = s.substr(0, end);
    std::string domain = end < s.size() && s[end] == '.' ? s.substr(end + 1) : std::string();
    if (end < s.size() && s[end] != '.') continue;
    if (domain.empty()) domain = "local";
    return {type, domain};
  }
  throw Error("invalid service type \"" + full + "\"");
}

// Avahi keeps TXT strings in reverse wire order.
std::vector<TxtProperty> fromAvahi(AvahiStringList* l) {
  std::vector<TxtProperty> out;
  for (; l; l = avahi_string_list_get_next(l)) {
    const char* t = reinterpret_cast<const char*>(avahi_string_list_get_text(l));
    std::string s(t, avahi_string_list_get_size(l));
    auto eq = s.find('=');
    if (eq == std::string::npos) out.push_back({s, std::nullopt});
    else out.push_back({s.substr(0, eq), s.substr(eq + 1)});
  }
  return {out.rbegin(), out.rend()};
}

std::string withDot(std::string s) {
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

struct Browse;
struct Instance;

using Where = std::pair<AvahiIfIndex, AvahiProtocol>;

// One (interface, transport) on which the browser saw an instance.
struct Sighting {
  Instance* inst = nullptr;
  Where where{};
  AvahiSServiceResolver* resolver = nullptr;
  bool resolved = false;
  bool failed = false;  // the resolver gave up (not merely still asking)
  uint64_t seq = 0;  // order of the last successful resolution
  std::string host;
  uint16_t port = 0;
  struct HostWatch* watch = nullptr;  // the host's addresses on this interface
};

// A and AAAA record browsers for one SRV target on one (interface,
// protocol), like the resolvers' own, shared by the sightings there.
struct HostWatch {
  Browse* browse = nullptr;
  std::string key;
  std::string host;
  Where where{};
  AvahiSRecordBrowser* a = nullptr;
  AvahiSRecordBrowser* aaaa = nullptr;
  // The browsers have delivered every address the cache held.
  bool aScanned = false, aaaaScanned = false;
  std::multiset<Instance*> users;  // one entry per sighting that follows this host
  std::map<IpAddress, std::set<Where>> addresses;
};

struct Instance {
  Browse* browse = nullptr;
  std::string name;  // instance label
  std::string fullName;
  std::map<Where, std::unique_ptr<Sighting>> sightings;
  // Our own TXT browser: Avahi's resolver holds on to the first TXT record it
  // saw while a replacement can sit in the cache beside it (a cache flush
  // within a second of the last announcement is not applied), so the newest
  // record seen is taken as the current one. The resolvers follow SRV only.
  AvahiSRecordBrowser* txtBrowser = nullptr;
  std::vector<std::pair<Where, std::vector<TxtProperty>>> txtRecords;  // oldest first
  uint64_t id = 0;            // tells a re-created instance of the same name apart
  bool settlePending = false;  // queued in Browse::settleQueue
  bool readyPending = false;   // queued in Browse::readyQueue
  std::optional<ResolvedService> reported;
};

struct Browse {
  class AvahiEngine* engine = nullptr;
  std::string serviceType;  // as asked, with trailing dot
  std::string type, domain;
  AvahiSServiceBrowser* browser = nullptr;
  std::shared_ptr<EventStream> stream;
  std::map<std::string, std::unique_ptr<Instance>> instances;
  // Names of the instances not reported (now): what heard records may
  // complete, so that a packet heard does not cost a walk of every instance.
  std::set<std::string> unreported;
  std::map<std::string, std::unique_ptr<HostWatch>> hosts;
  uint64_t seq = 0;
  uint64_t nextInstanceId = 0;
  // Instances waiting for their quiet time to end, oldest first (every wait
  // is equally long). One timer for all of them: the event loop walks every
  // timer it holds on each turn, so a timer per instance made each received
  // packet cost time in proportion to the number of devices.
  struct Pending {
    struct timeval due;
    std::string name;
    uint64_t id;
  };
  std::deque<Pending> settleQueue;
  AvahiTimeout* settleTimer = nullptr;
  // Instances seen whole for the first time (SRV, TXT, an address, and every
  // cached address delivered): reported once the packet at hand is handled,
  // without a quiet time.
  std::vector<std::pair<std::string, uint64_t>> readyQueue;
  AvahiTimeout* readyTimer = nullptr;
  // Sightings of instances reported from what was heard whose own lookups
  // have not started yet, oldest first.
  struct Deferred {
    std::string name;
    uint64_t id;
    Where where;
  };
  std::deque<Deferred> lookupQueue;
  AvahiTimeout* lookupTimer = nullptr;
  struct timeval lookupsSince {};  // when the first queued one was deferred
  bool lookupsRunning = false;     // lookupTimer works through the queue
  // What was reported before a rescan and has not been seen since: reported
  // removed when carryTimer fires, silently kept when it comes back unchanged.
  std::map<std::string, ResolvedService> carried;
  AvahiTimeout* carryTimer = nullptr;
};

class AvahiEngine : public Engine {
 public:
  explicit AvahiEngine(const Settings& s) : settings_(s) {
    routeAvahiLog();
    noteInterfaceChoice(settings_.interfaces);
    server_ = newServer();
    openHeard();
    try {
      loop_.start();
    } catch (...) {
      closeHeard();
      avahi_server_free(server_);
      throw;
    }
  }

  ~AvahiEngine() override {
    loop_.stop();
    for (auto& [type, b] : browses_) {
      teardown(*b);
      b->stream->close();
    }
    browses_.clear();
    closeHeard();
    avahi_server_free(server_);
  }

  AvahiServer* newServer() {
    AvahiServerConfig c;
    avahi_server_config_init(&c);
    c.publish_hinfo = 0;
    c.publish_addresses = 0;
    c.publish_workstation = 0;
    c.publish_domain = 0;
    c.disable_publishing = 1;
    c.disallow_other_stacks = 0;
    c.enable_wide_area = 0;
    c.n_cache_entries_max = settings_.cacheEntriesMax;
    for (const auto& name : settings_.interfaces) c.allow_interfaces = avahi_string_list_add(c.allow_interfaces, name.c_str());
    int err = 0;
    AvahiServer* server = avahi_server_new(api(), &c, nullptr, nullptr, &err);
    avahi_server_config_free(&c);
    if (!server) throw Error(avahi_strerror(err));
    return server;
  }

  std::shared_ptr<EventStream> browse(const std::string& serviceType) override {
    auto [type, domain] = splitType(serviceType);
    auto b = std::make_unique<Browse>();
    b->engine = this;
    b->serviceType = withDot(serviceType);
    b->type = type;
    b->domain = domain;
    b->stream = std::make_shared<EventStream>();
    Locked l(loop_);
    if (auto it = browses_.find(b->serviceType); it != browses_.end()) stopLocked(it);
    startBrowser(*b);
    b->stream->push(SearchStarted{"browsing " + b->serviceType});
    auto stream = b->stream;
    browses_[b->serviceType] = std::move(b);
    return stream;
  }

  void stopBrowse(const std::string& serviceType) override {
    Locked l(loop_);
    auto it = browses_.find(withDot(serviceType));
    if (it != browses_.end()) stopLocked(it);
  }

  bool rescan(const std::string& serviceType, std::chrono::milliseconds settle) override {
    Locked l(loop_);
    auto it = browses_.find(withDot(serviceType));
    if (it == browses_.end()) return false;
    log::debug(kLogTarget, "rescanning {}", it->second->serviceType);
    renewServer(settle);
    return true;
  }

  void setInterfaces(const std::vector<std::string>& names, std::chrono::milliseconds settle) override {
    Locked l(loop_);
    // The server takes its interfaces only when it is created.
    settings_.interfaces = names;
    noteInterfaceChoice(names);
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    log::debug(kLogTarget, "interfaces: {}", names.empty() ? "all" : list);
    renewServer(settle);
  }

 private:
  // A new server for every browse, with the cache empty: what answers within
  // `settle` unchanged is not reported again, the rest is reported removed.
  // Called with the poll locked.
  void renewServer(std::chrono::milliseconds settle) {
    // Stale records cannot be dropped from a running server's cache one by
    // one, and a browse reports what the cache holds at once: so every
    // browse starts over on a new server, whose cache is empty.
    for (auto& [t, b] : browses_) {
      for (auto& [n, inst] : b->instances)
        if (inst->reported) b->carried[n] = *inst->reported;
      teardown(*b, false);
    }
    // The new server binds its sockets first: beside ours it would take us
    // for another stack and say so.
    closeHeard();
    heard_.clear();
    avahi_server_free(server_);
    server_ = nullptr;
    ipv4Refused() = false;  // the new server says again if it must do without
    try {
      server_ = newServer();
      openHeard();
      for (auto& [t, b] : browses_) startBrowser(*b);
    } catch (const Error& e) {
      while (!browses_.empty()) stopLocked(browses_.begin());
      throw;
    }
    for (auto& [t, b] : browses_) {
      if (b->carried.empty()) continue;
      struct timeval tv;
      avahi_elapse_time(&tv, static_cast<unsigned>(settle.count()), 0);
      if (b->carryTimer) api()->timeout_update(b->carryTimer, &tv);
      else b->carryTimer = api()->timeout_new(api(), &tv, onCarryDue, b.get());
    }
  }

  struct Locked {
    EventLoop& loop;
    explicit Locked(EventLoop& l) : loop(l) { loop.lock(); }
    ~Locked() { loop.unlock(); }
  };

  void stopLocked(std::map<std::string, std::unique_ptr<Browse>>::iterator it) {
    auto b = std::move(it->second);
    browses_.erase(it);
    teardown(*b);
    b->stream->push(SearchStopped{b->serviceType});
    b->stream->close();
  }

  void startBrowser(Browse& b) {
    b.browser = avahi_s_service_browser_prepare(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b.type.c_str(),
                                                b.domain.c_str(), AVAHI_LOOKUP_USE_MULTICAST, onBrowse, &b);
    if (!b.browser) throw Error(avahi_strerror(avahi_server_errno(server_)));
    avahi_s_service_browser_start(b.browser);
  }

  static void onCarryDue(AvahiTimeout* t, void* ud) {
    auto* b = static_cast<Browse*>(ud);
    b->engine->api()->timeout_update(t, nullptr);
    log::debug(kLogTarget, "rescan settled: {} gone", b->carried.size());
    for (auto& [n, r] : b->carried) b->stream->push(ServiceRemoved{b->serviceType, r.fullName});
    b->carried.clear();
  }

  // Frees the browser and everything it started; afterwards no callback
  // refers to the browse any more. `all`: also what a rescan carries over.
  void teardown(Browse& b, bool all = true) {
    if (all) {
      if (b.carryTimer) api()->timeout_free(b.carryTimer);
      b.carryTimer = nullptr;
      b.carried.clear();
    }
    if (b.browser) avahi_s_service_browser_free(b.browser);
    b.browser = nullptr;
    for (auto& [n, inst] : b.instances) freeInstance(*inst);
    b.instances.clear();
    b.unreported.clear();
    for (auto& [h, hw] : b.hosts) freeWatch(*hw);
    b.hosts.clear();
    if (b.settleTimer) api()->timeout_free(b.settleTimer);
    b.settleTimer = nullptr;
    b.settleQueue.clear();
    if (b.readyTimer) api()->timeout_free(b.readyTimer);
    b.readyTimer = nullptr;
    b.readyQueue.clear();
    if (b.lookupTimer) api()->timeout_free(b.lookupTimer);
    b.lookupTimer = nullptr;
    b.lookupQueue.clear();
    b.lookupsRunning = false;
  }

  const AvahiPoll* api() const { return loop_.api(); }

  // Hears the mDNS group's responses beside the engine. Bound to the group's
  // address, not the wildcard, so that a unicast packet to port 5353 still
  // reaches the engine's own socket alone. Without it (the port held
  // exclusively, no IPv4) the engine works as before, only without the head start.
  void openHeard() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A browse's first answers come as one burst (a hundred packets and more
    // from a responder with many services) while the engine's thread is busy
    // with the same packets on its own socket: with the default buffer the
    // kernel dropped part of the burst here, and those services waited for
    // the next answers, a second later. The kernel caps this at rmem_max.
    int buffer = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    at.sin_addr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
      log::debug(kLogTarget, "not listening beside the engine: {}", std::strerror(errno));
      ::close(fd);
      return;
    }
    heardFd_ = fd;
    heardWatch_ = api()->watch_new(api(), fd, AVAHI_WATCH_IN, onHeard, this);
  }

  void closeHeard() {
    if (heardWatch_) api()->watch_free(heardWatch_);
    heardWatch_ = nullptr;
    if (heardFd_ >= 0) ::close(heardFd_);
    heardFd_ = -1;
  }

  static void onHeard(AvahiWatch*, int fd, AvahiWatchEvent, void* ud) {
    auto* e = static_cast<AvahiEngine*>(ud);
    uint8_t buf[9000];
    bool any = false;
    // A bounded number per turn, so that the engine's own sockets get theirs.
    for (int i = 0; i < 64; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      if (ntohs(from.sin_port) != 5353) continue;  // responders answer from 5353
      auto records = readResponse(buf, static_cast<size_t>(n));
      if (!records || records->empty()) continue;
      e->heard_.add(*records);
      any = true;
    }
    if (any) e->heardChanged();
  }

  // Instances not reported yet may be whole by now.
  void heardChanged() {
    for (auto& [t, b] : browses_)
      for (const auto& name : b->unreported) {
        auto it = b->instances.find(name);
        if (it == b->instances.end()) continue;
        auto& inst = *it->second;
        if (!inst.reported && !inst.sightings.empty() && !ready(inst) && heard_.service(inst.fullName, b->serviceType))
          scheduleSettle(inst);
      }
  }

  void freeWatch(HostWatch& hw) {
    if (hw.a) avahi_s_record_browser_free(hw.a);
    if (hw.aaaa) avahi_s_record_browser_free(hw.aaaa);
    hw.a = hw.aaaa = nullptr;
  }

  // --- callbacks, on the engine thread --------------------------------------

  static void onBrowse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                       const char* name, const char*, const char*, AvahiLookupResultFlags, void* ud) {
    auto* b = static_cast<Browse*>(ud);
    b->engine->handleBrowse(*b, iface, proto, event, name);
  }

  void handleBrowse(Browse& b, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name) {
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        auto& inst = b.instances[name];
        if (!inst) {
          inst = std::make_unique<Instance>();
          inst->browse = &b;
          inst->id = ++b.nextInstanceId;
          inst->name = name;
          inst->fullName = std::string(name) + "." + b.serviceType;
          b.unreported.insert(inst->name);
          b.stream->push(ServiceFound{b.serviceType, inst->fullName});
        }
        Where w{iface, proto};
        if (inst->sightings.count(w)) return;
        auto s = std::make_unique<Sighting>();
        s->inst = inst.get();
        s->where = w;
        Sighting& sighting = *s;
        inst->sightings[w] = std::move(s);
        if (!inst->reported && heard_.service(inst->fullName, b.serviceType)) {
          // Whole from what was heard: reported with the packet at hand. Its
          // own lookups, which follow it from now on, start a moment later:
          // starting them costs the engine more than the instance's share of
          // the packet, and in a burst of answers the instances after it
          // would wait for that.
          scheduleSettle(*inst);
          deferLookups(b, *inst, w);
          return;
        }
        startLookups(*inst, sighting);
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        auto it = b.instances.find(name);
        if (it == b.instances.end()) return;
        auto& inst = *it->second;
        auto sit = inst.sightings.find({iface, proto});
        if (sit == inst.sightings.end()) return;
        if (sit->second->resolver) avahi_s_service_resolver_free(sit->second->resolver);
        releaseWatch(b, sit->second->watch, &inst);
        inst.sightings.erase(sit);
        scheduleSettle(inst);
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        log::error(kLogTarget, "browsing {} failed: {}", b.serviceType, avahi_strerror(avahi_server_errno(server_)));
        break;
      default: break;
    }
  }

  // The instance's TXT browser, once, and the sighting's resolver. A
  // sighting whose resolver cannot be made is dropped.
  void startLookups(Instance& inst, Sighting& s) {
    auto& b = *inst.browse;
    if (!inst.txtBrowser) {
      char joined[AVAHI_DOMAIN_NAME_MAX];
      if (avahi_service_name_join(joined, sizeof joined, inst.name.c_str(), b.type.c_str(), b.domain.c_str()) >= 0) {
        if (AvahiKey* k = avahi_key_new(joined, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT)) {
          inst.txtBrowser = avahi_s_record_browser_prepare(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, k,
                                                           AVAHI_LOOKUP_USE_MULTICAST, onTxt, &inst);
          avahi_key_unref(k);
          if (inst.txtBrowser) avahi_s_record_browser_start_query(inst.txtBrowser);
        }
      }
    }
    // The resolver follows the SRV record only: the instance's TXT browser
    // and the host's address browsers hold the rest, so nothing is browsed
    // twice and no resolver waits for an address the host's browsers
    // already have.
    s.resolver = avahi_s_service_resolver_prepare(
        server_, s.where.first, s.where.second, inst.name.c_str(), b.type.c_str(), b.domain.c_str(),
        AVAHI_PROTO_UNSPEC,
        AvahiLookupFlags(AVAHI_LOOKUP_USE_MULTICAST | AVAHI_LOOKUP_NO_TXT | AVAHI_LOOKUP_NO_ADDRESS), onResolve, &s);
    if (!s.resolver) {
      log::warn(kLogTarget, "cannot resolve {}: {}", inst.fullName, avahi_strerror(avahi_server_errno(server_)));
      Where w = s.where;
      inst.sightings.erase(w);  // destroys s
      scheduleSettle(inst);  // drops the instance if nothing else holds it
      return;
    }
    avahi_s_service_resolver_start(s.resolver);
    if (!inst.reported) scheduleSettle(inst);
  }

  // The lookups start once the burst is over (no instance deferred for a
  // moment), or kLookupDelayMaxMillis after the first one waited.
  void deferLookups(Browse& b, Instance& inst, Where w) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (b.lookupQueue.empty()) b.lookupsSince = now;
    b.lookupQueue.push_back({inst.name, inst.id, w});
    if (b.lookupsRunning) return;  // the timer runs them already
    struct timeval tv = now;
    if (avahi_timeval_diff(&now, &b.lookupsSince) < AvahiUsec(kLookupDelayMaxMillis) * 1000)
      avahi_timeval_add(&tv, AvahiUsec(kLookupDelayMillis) * 1000);
    if (b.lookupTimer) api()->timeout_update(b.lookupTimer, &tv);
    else b.lookupTimer = api()->timeout_new(api(), &tv, onLookupsDue, &b);
  }

  // A few at a time, each turn of the loop, so that the packets that came
  // meanwhile are handled in between.
  static void onLookupsDue(AvahiTimeout* t, void* ud) {
    auto* b = static_cast<Browse*>(ud);
    auto* e = b->engine;
    b->lookupsRunning = true;
    for (int i = 0; i < 32 && !b->lookupQueue.empty(); ++i) {
      Browse::Deferred d = std::move(b->lookupQueue.front());
      b->lookupQueue.pop_front();
      auto it = b->instances.find(d.name);
      if (it == b->instances.end() || it->second->id != d.id) continue;
      auto sit = it->second->sightings.find(d.where);
      if (sit == it->second->sightings.end() || sit->second->resolver) continue;
      e->startLookups(*it->second, *sit->second);
    }
    if (b->lookupQueue.empty()) {
      b->lookupsRunning = false;
      e->api()->timeout_update(t, nullptr);
      return;
    }
    struct timeval tv;
    avahi_elapse_time(&tv, 1, 0);
    e->api()->timeout_update(t, &tv);
  }

  static void onResolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                        const char*, const char*, const char* host, const AvahiAddress*, uint16_t port,
                        AvahiStringList*, AvahiLookupResultFlags, void* ud) {
    auto* s = static_cast<Sighting*>(ud);
    auto& inst = *s->inst;
    auto& b = *inst.browse;
    log::trace(kLogTarget, "{}: resolver {}", inst.fullName, event == AVAHI_RESOLVER_FOUND ? "found" : "failed");
    s->failed = event != AVAHI_RESOLVER_FOUND || !host;
    if (event == AVAHI_RESOLVER_FOUND && host) {
      s->resolved = true;
      s->seq = ++b.seq;
      s->host = withDot(host);
      s->port = port;
      // Watch every address of the host from now on, so that the first
      // report already carries them all.
      if (!s->watch || s->watch->host != s->host) {
        b.engine->releaseWatch(b, s->watch, &inst);
        s->watch = b.engine->acquireWatch(b, s->host, s->where, &inst);
      }
    } else {
      // Also how a device that went silent shows: its SRV and address
      // records expired and the resolver gave up.
      s->resolved = false;
    }
    b.engine->scheduleSettle(inst);
  }

  static void onRecord(AvahiSRecordBrowser* rb, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                       AvahiRecord* r, AvahiLookupResultFlags, void* ud) {
    auto* hw = static_cast<HostWatch*>(ud);
    if (event == AVAHI_BROWSER_CACHE_EXHAUSTED) {
      (rb == hw->a ? hw->aScanned : hw->aaaaScanned) = true;
      for (Instance* inst : hw->users) hw->browse->engine->scheduleSettle(*inst);
      return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    IpAddress addr;
    if (r->key->type == AVAHI_DNS_TYPE_A)
      addr = IpAddress::v4(reinterpret_cast<const uint8_t*>(&r->data.a.address.address));
    else if (r->key->type == AVAHI_DNS_TYPE_AAAA)
      addr = IpAddress::v6(r->data.aaaa.address.address);
    else
      return;
    Where w{iface, proto};
    if (event == AVAHI_BROWSER_NEW) {
      hw->addresses[addr].insert(w);
    } else {
      auto it = hw->addresses.find(addr);
      if (it == hw->addresses.end()) return;
      it->second.erase(w);
      if (it->second.empty()) hw->addresses.erase(it);
    }
    for (Instance* inst : hw->users) hw->browse->engine->scheduleSettle(*inst);
  }

  static void onTxt(AvahiSRecordBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                    AvahiRecord* r, AvahiLookupResultFlags, void* ud) {
    auto* inst = static_cast<Instance*>(ud);
    if (event == AVAHI_BROWSER_CACHE_EXHAUSTED) {
      inst->browse->engine->newestFirstHeard(*inst);
      return;
    }
    if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || r->key->type != AVAHI_DNS_TYPE_TXT) return;
    std::pair<Where, std::vector<TxtProperty>> rec{{iface, proto}, fromAvahi(r->data.txt.string_list)};
    auto& v = inst->txtRecords;
    v.erase(std::remove(v.begin(), v.end(), rec), v.end());
    if (event == AVAHI_BROWSER_NEW) v.push_back(std::move(rec));
    inst->browse->engine->scheduleSettle(*inst);
  }

  // A TXT browser started late (its instance was reported from what was
  // heard) gets the records the cache holds in no particular order, the old
  // one beside its replacement within a second of a change: the one last
  // heard on the link is the current one.
  void newestFirstHeard(Instance& inst) {
    auto& v = inst.txtRecords;
    if (v.size() < 2) return;
    const auto* heard = heard_.txt(inst.fullName);
    if (!heard) return;
    auto nonEmpty = [](const std::vector<TxtProperty>& t) {
      std::vector<TxtProperty> out;
      for (const auto& p : t)
        if (!p.key.empty() || p.value) out.push_back(p);
      return out;
    };
    auto it = std::find_if(v.rbegin(), v.rend(), [&](const auto& rec) { return nonEmpty(rec.second) == *heard; });
    if (it == v.rend() || it == v.rbegin()) return;
    std::rotate(std::prev(it.base()), it.base(), v.end());
    scheduleSettle(inst);
  }

  void freeInstance(Instance& inst) {
    if (inst.txtBrowser) avahi_s_record_browser_free(inst.txtBrowser);
    for (auto& [w, s] : inst.sightings) {
      if (s->resolver) avahi_s_service_resolver_free(s->resolver);
      releaseWatch(*inst.browse, s->watch, &inst);
    }
    inst.settlePending = false;
    inst.txtBrowser = nullptr;
    inst.sightings.clear();
  }

  void scheduleSettle(Instance& inst) {
    auto& b = *inst.browse;
    if (!inst.reported && !inst.sightings.empty() &&
        (ready(inst) || heard_.service(inst.fullName, b.serviceType))) {
      // Seen whole, by the engine or on the link: report when the packet at
      // hand is handled (its other records are in by then), not after a
      // quiet time.
      if (inst.readyPending) return;
      inst.readyPending = true;
      b.readyQueue.emplace_back(inst.name, inst.id);
      struct timeval now;
      gettimeofday(&now, nullptr);
      if (b.readyTimer) api()->timeout_update(b.readyTimer, &now);
      else b.readyTimer = api()->timeout_new(api(), &now, onReady, &b);
      return;
    }
    if (inst.settlePending) return;
    inst.settlePending = true;
    struct timeval tv;
    avahi_elapse_time(&tv, settings_.settleMillis, 0);
    b.settleQueue.push_back({tv, inst.name, inst.id});
    if (b.settleQueue.size() > 1) return;  // the timer runs for an earlier one
    if (b.settleTimer) api()->timeout_update(b.settleTimer, &tv);
    else b.settleTimer = api()->timeout_new(api(), &tv, onSettle, &b);
  }

  static void onReady(AvahiTimeout* t, void* ud) {
    auto* b = static_cast<Browse*>(ud);
    b->engine->api()->timeout_update(t, nullptr);
    auto due = std::move(b->readyQueue);
    b->readyQueue.clear();
    for (auto& [name, id] : due) {
      auto it = b->instances.find(name);
      if (it == b->instances.end() || it->second->id != id || !it->second->readyPending) continue;
      it->second->readyPending = false;
      b->engine->settle(*it->second);
    }
  }

  // The newest resolved sighting, if any.
  static const Sighting* latestOf(const Instance& inst) {
    const Sighting* latest = nullptr;
    for (auto& [w, s] : inst.sightings)
      if (s->resolved && (!latest || s->seq > latest->seq)) latest = s.get();
    return latest;
  }

  // SRV, TXT and at least one address known, and the host's browsers have
  // delivered every address the cache held.
  static bool ready(const Instance& inst) {
    const Sighting* latest = latestOf(inst);
    if (!latest || inst.txtRecords.empty()) return false;
    bool any = false;
    for (auto& [w, s] : inst.sightings) {
      if (!s->resolved || s->host != latest->host) continue;
      if (!s->watch || !s->watch->aScanned || !s->watch->aaaaScanned) return false;
      any = any || !s->watch->addresses.empty();
    }
    return any;
  }

  static void onSettle(AvahiTimeout*, void* ud) {
    auto* b = static_cast<Browse*>(ud);
    b->engine->settleDue(*b);
  }

  // Reports every instance whose quiet time is over, then waits for the next.
  void settleDue(Browse& b) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    while (!b.settleQueue.empty() && avahi_timeval_compare(&b.settleQueue.front().due, &now) <= 0) {
      Browse::Pending p = std::move(b.settleQueue.front());
      b.settleQueue.pop_front();
      auto it = b.instances.find(p.name);
      if (it != b.instances.end() && it->second->id == p.id && it->second->settlePending) settle(*it->second);
    }
    if (!b.settleQueue.empty()) api()->timeout_update(b.settleTimer, &b.settleQueue.front().due);
  }

  HostWatch* acquireWatch(Browse& b, const std::string& host, Where where, Instance* user) {
    std::string key = host + "|" + std::to_string(where.first) + "|" + std::to_string(where.second);
    auto& hw = b.hosts[key];
    if (!hw) {
      hw = std::make_unique<HostWatch>();
      hw->browse = &b;
      hw->key = key;
      hw->host = host;
      hw->where = where;
      for (uint16_t t : {AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA}) {
        AvahiKey* k = avahi_key_new(host.c_str(), AVAHI_DNS_CLASS_IN, t);
        if (!k) continue;
        auto* rb = avahi_s_record_browser_prepare(server_, where.first, where.second, k,
                                                  AVAHI_LOOKUP_USE_MULTICAST, onRecord, hw.get());
        avahi_key_unref(k);
        if (!rb) continue;
        (t == AVAHI_DNS_TYPE_A ? hw->a : hw->aaaa) = rb;
        avahi_s_record_browser_start_query(rb);
      }
      // A browser that could not be made has nothing to deliver.
      hw->aScanned = !hw->a;
      hw->aaaaScanned = !hw->aaaa;
    }
    hw->users.insert(user);
    return hw.get();
  }

  void releaseWatch(Browse& b, HostWatch* hw, Instance* user) {
    if (!hw) return;
    if (auto it = hw->users.find(user); it != hw->users.end()) hw->users.erase(it);
    if (!hw->users.empty()) return;
    freeWatch(*hw);
    b.hosts.erase(hw->key);
  }

  // Reports what changed since the last report of an instance.
  void settle(Instance& inst) {
    inst.settlePending = false;
    auto& b = *inst.browse;
    const Sighting* latest = latestOf(inst);

    bool asking = false;
    for (auto& [w, s] : inst.sightings) asking = asking || !s->failed;
    if (!latest && asking) {
      // No resolver has answered yet: what was heard on the link may hold the
      // whole service. Once reported, it stays until a resolver gives up.
      if (inst.reported) return;
      auto heard = heard_.service(inst.fullName, b.serviceType);
      if (!heard) return;
      log::trace(kLogTarget, "{}: whole from what was heard", inst.fullName);
      report(inst, std::move(*heard));
      return;
    }
    if (!latest) {
      if (inst.reported) {
        b.stream->push(ServiceRemoved{b.serviceType, inst.fullName});
        inst.reported.reset();
        b.unreported.insert(inst.name);
      }
      if (inst.sightings.empty()) {
        freeInstance(inst);
        b.unreported.erase(inst.name);
        b.instances.erase(inst.name);  // destroys inst
      }
      return;
    }

    ResolvedService r;
    r.fullName = inst.fullName;
    r.serviceType = b.serviceType;
    r.hostName = latest->host;
    r.port = latest->port;
    // Every address the host's browsers hold.
    std::set<IpAddress> all;
    for (auto& [w, s] : inst.sightings) {
      if (!s->resolved || s->host != latest->host || !s->watch) continue;
      for (auto& [addr, where] : s->watch->addresses) all.insert(addr);
    }
    // Not reported before its TXT record and an address are known; once
    // reported, a record gone for a moment (a TXT change, an address
    // replaced) keeps what was reported last.
    if (inst.txtRecords.empty() || all.empty()) {
      if (!inst.reported) {
        // The resolver answered first, but the TXT or the addresses may
        // have gone by on the link already: the engine's own browsers would
        // wait for the responder's next answer to them.
        if (auto heard = heard_.service(inst.fullName, b.serviceType)) {
          log::trace(kLogTarget, "{}: whole from what was heard", inst.fullName);
          report(inst, std::move(*heard));
          return;
        }
        log::trace(kLogTarget, "{}: waiting for {}", inst.fullName, inst.txtRecords.empty() ? "TXT" : "an address");
        return;
      }
    }
    r.txt = !inst.txtRecords.empty() ? inst.txtRecords.back().second : inst.reported->txt;
    if (!all.empty()) r.addresses.assign(all.begin(), all.end());
    else r.addresses = inst.reported->addresses;
    report(inst, std::move(r));
  }

  // Pushes what changed since the last report of an instance.
  void report(Instance& inst, ResolvedService r) {
    auto& b = *inst.browse;
    if (inst.reported && *inst.reported == r) return;
    if (!inst.reported) {
      // Back after a rescan: unchanged, the page already shows it.
      auto c = b.carried.find(inst.name);
      if (c != b.carried.end()) {
        bool same = c->second == r;
        log::debug(kLogTarget, "{}: seen again after the rescan{}", inst.fullName, same ? "" : ", changed");
        b.carried.erase(c);
        if (same) {
          inst.reported = std::move(r);
          b.unreported.erase(inst.name);
          return;
        }
      }
    }
    inst.reported = r;
    b.unreported.erase(inst.name);
    b.stream->push(ServiceResolved{std::move(r)});
  }

  Settings settings_;
  HeardRecords heard_;
  int heardFd_ = -1;
  AvahiWatch* heardWatch_ = nullptr;
  EventLoop loop_;
  AvahiServer* server_ = nullptr;
  std::map<std::string, std::unique_ptr<Browse>> browses_;
};

}  // namespace

bool ipv4SocketRefused() { return ipv4Refused().load(); }

void routeAvahiLog() { avahi_set_log_function(avahiLog); }

std::unique_ptr<Engine> createAvahiEngine(const Settings& settings) { return std::make_unique<AvahiEngine>(settings); }

}  // namespace hm::mdns
