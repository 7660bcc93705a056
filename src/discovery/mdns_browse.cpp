#include "discovery/mdns_browse.h"

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "logging/log.h"
#include "mdns/unicast_query.h"

namespace hm {
namespace {

std::atomic<bool> MDNS_STARTED2{false};

// The process-wide engine, created on first use and never shut down. A
// failed creation is remembered and not retried.
struct Daemon {
  std::once_flag once;
  std::unique_ptr<mdns::Engine> engine;
  std::string error;
};

// The kept choice of interfaces, for the engine created with the program.
std::vector<std::string>& startInterfaces() {
  static auto* names = new std::vector<std::string>;  // lives until the process ends
  return *names;
}

std::function<std::unique_ptr<mdns::Engine>()>& engineFactory() {
  static std::function<std::unique_ptr<mdns::Engine>()> f = [] {
    mdns::Settings s;
    s.interfaces = startInterfaces();
    return mdns::createAvahiEngine(s);
  };
  return f;
}

Daemon*& daemonSlot() {
  static Daemon* d = new Daemon;  // lives until the process ends
  return d;
}

mdns::Engine* MDNS_DAEMON(std::string& error) {
  Daemon& d = *daemonSlot();
  std::call_once(d.once, [&] {
    try {
      d.engine = engineFactory()();
      if (!d.engine) d.error = "no engine";
    } catch (const std::exception& e) {
      d.error = e.what();
    }
  });
  error = d.error;
  return d.engine.get();
}

// The browse started before any window asked (mdnsStartEarly). `claimed`
// is set by the first call, which takes the stream if there is one; after
// that nothing is started early any more.
struct Early {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<mdns::EventStream> stream;
  bool claimed = false;
};

std::shared_ptr<Early>& earlySlot() {
  static auto* e = new std::shared_ptr<Early>(std::make_shared<Early>());  // lives until the process ends
  return *e;
}

// How long an early browse waits for a window before it ends: its events
// would otherwise pile up unread.
std::chrono::milliseconds& earlyLimit() {
  static std::chrono::milliseconds limit{120000};
  return limit;
}

// The early browse's stream when the first call may take it over; marks the
// early browse as claimed either way.
std::shared_ptr<mdns::EventStream> claimEarly() {
  auto early = earlySlot();
  std::lock_guard l(early->m);
  early->claimed = true;
  early->cv.notify_all();
  return std::move(early->stream);
}

// A failed call goes to the error output, as the command always did, and to
// the log, where a technician's report finds it.
void reportFailure(const char* what, const std::string& why) {
  std::cerr << what << ": " << why << std::endl;
  log::error("app", "{}: {}", what, why);
}

}  // namespace

const std::string& SERVICE_TYPE() {
  static const std::string type = "_velconnect._tcp.local.";
  return type;
}

std::string txtValueText(const std::optional<std::string>& value) {
  if (!value || !text::isValidUtf8(*value)) return "";
  return *value;
}

std::string txtKeyText(const std::string& key) {
  return text::toValidUtf8(key, text::Replace::EachByte);
}

MdnsEntry makeMdnsEntry(const mdns::ResolvedService& s) {
  MdnsEntry e;
  e.name = s.fullName;
  e.host = s.hostName;
  e.port = s.port;
  std::set<std::string> seen;
  for (const auto& a : s.addresses) {
    auto t = a.text();
    if (seen.insert(t).second) e.addresses.push_back(std::move(t));
  }
  // Record order: a later occurrence of a key replaces the earlier value.
  for (const auto& p : s.txt) {
    auto key = txtKeyText(p.key);
    auto value = txtValueText(p.value);
    bool replaced = false;
    for (auto& [k, v] : e.properties)
      if (k == key) { v = value; replaced = true; break; }
    if (!replaced) e.properties.emplace_back(std::move(key), std::move(value));
  }
  return e;
}

bridge::Json toJson(const MdnsEntry& e) {
  bridge::Json props = bridge::Json::object();
  for (const auto& [k, v] : e.properties) props[k] = v;
  bridge::Json j = bridge::Json::object();
  // Names are DNS labels, which may hold any bytes; the page gets text.
  j["name"] = text::toValidUtf8(e.name, text::Replace::MaximalSubpart);
  j["host"] = text::toValidUtf8(e.host, text::Replace::MaximalSubpart);
  j["port"] = e.port;
  j["addresses"] = e.addresses;
  j["properties"] = std::move(props);
  return j;
}

void mdnsStartEarly() {
  std::thread([early = earlySlot(), limit = earlyLimit()] {
    std::string error;
    mdns::Engine* engine = MDNS_DAEMON(error);
    if (!engine) return;  // the first call reports it
    std::unique_lock l(early->m);
    if (early->claimed) return;
    try {
      early->stream = engine->browse(SERVICE_TYPE());
    } catch (const std::exception& e) {
      log::debug("app", "MDNS early browse not started: {}", e.what());
      return;
    }
    log::debug("app", "MDNS browse started before the window");
    if (early->cv.wait_for(l, limit, [&] { return early->claimed; })) return;
    // No window took it: stop, so that events do not pile up unread.
    early->claimed = true;
    early->stream.reset();
    try {
      engine->stopBrowse(SERVICE_TYPE());
    } catch (const std::exception& e) {
      log::debug("app", "MDNS early browse not stopped: {}", e.what());
    }
  }).detach();
}

bridge::Answer mdnsBrowse(const bridge::Call& call, bridge::Emitter& emitter) {
  std::string error;
  // The first call takes over the browse started with the program, if any.
  std::shared_ptr<mdns::EventStream> stream = claimEarly();
  // A new call ends the running browse, if any, and starts again.
  if (MDNS_STARTED2.load()) {
    mdns::Engine* engine = MDNS_DAEMON(error);
    try {
      if (!engine) throw mdns::Error(error);
      engine->stopBrowse(SERVICE_TYPE());
    } catch (const std::exception& e) {
      reportFailure("Failed to shutdown", e.what());
      return bridge::Answer::none();
    }
    MDNS_STARTED2.store(false);
  }
  log::debug("app", "Starting/Restarting MDNS scan");
  if (!stream) {
    mdns::Engine* engine = MDNS_DAEMON(error);
    if (!engine) {
      reportFailure("Failed to create daemon", error);
      return bridge::Answer::none();
    }
    try {
      stream = engine->browse(SERVICE_TYPE());
    } catch (const std::exception& e) {
      reportFailure("Failed to browse", e.what());
      return bridge::Answer::none();
    }
  }
  MDNS_STARTED2.store(true);
  // Emits every announcement and goodbye until the engine stops the browse.
  struct Handler {
    const bridge::Call& call;
    bridge::Emitter& emitter;
    bool& stop;
    void operator()(const mdns::ServiceResolved& r) {
      MdnsEntry entry = makeMdnsEntry(r.service);
      log::debug("app", "MDNS_SCAN_ADD: {}", entry.name);
      emitter.emitFrom(call.windowLabel, "MDNS_SCAN_ADD", toJson(entry));
    }
    void operator()(const mdns::ServiceRemoved& r) {
      log::debug("app", "MDNS_SCAN_REMOVE: {}", r.fullName);
      emitter.emitFrom(call.windowLabel, "MDNS_SCAN_REMOVE",
                       bridge::Json(text::toValidUtf8(r.fullName, text::Replace::MaximalSubpart)));
    }
    void operator()(const mdns::SearchStopped&) {
      log::debug("app", "MDNS service stopped");
      stop = true;
    }
    void operator()(const mdns::SearchStarted& e) { unhandled(e); }
    void operator()(const mdns::ServiceFound& e) { unhandled(e); }
    void unhandled(const mdns::Event& e) { log::debug("app", "MDNS unhandled event: {}", mdns::describe(e)); }
  };
  bool stop = false;
  Handler handler{call, emitter, stop};
  while (!stop) {
    std::optional<mdns::Event> ev = stream->next();
    if (!ev) break;  // the engine closed the stream
    try {
      std::visit(handler, *ev);
    } catch (const std::exception& e) {
      // The window is going away; the browse stays until a later call stops it.
      log::debug("app", "MDNS event not delivered: {}", e.what());
      return bridge::Answer::none();
    }
  }
  stream.reset();
  return bridge::Answer::ok(nullptr);
}

bridge::Answer mdnsRescan(const bridge::Call&, bridge::Emitter&) {
  std::string error;
  mdns::Engine* engine = MDNS_DAEMON(error);
  if (!engine) return bridge::Answer::fail("mDNS engine not available: " + error);
  try {
    if (!engine->rescan(SERVICE_TYPE(), RESCAN_SETTLE)) return bridge::Answer::fail("No browse is running");
  } catch (const std::exception& e) {
    log::error("app", "MDNS rescan failed: {}", e.what());
    return bridge::Answer::fail(std::string("Rescan failed: ") + e.what());
  }
  log::debug("app", "MDNS rescan");
  return bridge::Answer::ok(nullptr);
}

// The names as a setting or the page gives them: at most MAX_INTERFACES,
// each once, each short enough for the kernel (IFNAMSIZ).
static std::optional<std::vector<std::string>> interfaceNames(const bridge::Json& v, std::string& why) {
  if (!v.is_array()) {
    why = "expected a list of interface names";
    return std::nullopt;
  }
  if (v.size() > MAX_INTERFACES) {
    why = fmt::format("at most {} interfaces", MAX_INTERFACES);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& n : v) {
    if (!n.is_string() || n.get<std::string>().empty() || n.get<std::string>().size() >= IFNAMSIZ ||
        !text::isValidUtf8(n.get<std::string>())) {
      why = "not an interface name: " + n.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
      return std::nullopt;
    }
    if (std::find(names.begin(), names.end(), n.get<std::string>()) == names.end()) names.push_back(n.get<std::string>());
  }
  return names;
}

void mdnsInterfacesAtStart(const bridge::Json& settings) {
  if (!settings.is_object() || !settings.contains(INTERFACES_SETTING)) return;
  std::string why;
  auto names = interfaceNames(settings[INTERFACES_SETTING], why);
  if (!names) {
    log::warn("app", "The setting {} is ignored: {}", INTERFACES_SETTING, why);
    return;
  }
  // A kept interface that is not there yet (a USB adapter) is browsed on
  // once it appears.
  startInterfaces() = std::move(*names);
}

bridge::Answer mdnsSetInterfaces(const bridge::Call& call, bridge::Emitter&) {
  const auto& args = call.args;
  if (!args.is_object() || !args.contains("interfaces")) return bridge::Answer::fail("missing interfaces");
  std::string why;
  auto names = interfaceNames(args["interfaces"], why);
  if (!names) return bridge::Answer::fail("Invalid interfaces: " + why);
  // Only what the system lists: the names go to the engine as they are.
  std::set<std::string> listed;
  for (const auto& i : mdns::networkStatus().interfaces) listed.insert(i.name);
  for (const auto& n : *names)
    if (!listed.count(n)) return bridge::Answer::fail("No network interface " + n);
  std::string error;
  mdns::Engine* engine = MDNS_DAEMON(error);
  if (!engine) return bridge::Answer::fail("mDNS engine not available: " + error);
  try {
    engine->setInterfaces(*names, RESCAN_SETTLE);
  } catch (const std::exception& e) {
    log::error("app", "MDNS interfaces not changed: {}", e.what());
    return bridge::Answer::fail(std::string("The interfaces could not be changed: ") + e.what());
  }
  bridge::Json used = bridge::Json::array();
  for (const auto& n : *names) used.push_back(n);
  log::info("app", "MDNS interfaces: {}", names->empty() ? std::string("all") : used.dump());
  return bridge::Answer::ok({{"interfaces", std::move(used)}});
}

bridge::Answer mdnsStatus(const bridge::Call&, bridge::Emitter&) {
  mdns::NetworkStatus st = mdns::networkStatus();
  bridge::Json interfaces = bridge::Json::array();
  for (const auto& i : st.interfaces) {
    bridge::Json addrs = bridge::Json::array();
    for (const auto& a : i.addresses) addrs.push_back(a);
    interfaces.push_back({{"name", text::toValidUtf8(i.name, text::Replace::EachByte)},
                          {"addresses", std::move(addrs)},
                          {"up", i.up},
                          {"multicast", i.multicast},
                          {"loopback", i.loopback},
                          {"used", i.used}});
  }
  bridge::Json checks = bridge::Json::array();
  for (const auto& c : st.checks) checks.push_back({{"id", c.id}, {"ok", c.ok}, {"detail", c.detail}});
  return bridge::Answer::ok({{"browsing", MDNS_STARTED2.load()}, {"interfaces", std::move(interfaces)}, {"checks", std::move(checks)}});
}

bridge::Answer mdnsQueryAddress(const bridge::Call& call, bridge::Emitter& emitter) {
  const auto& args = call.args;
  if (!args.is_object() || !args.contains("address") || !args["address"].is_string())
    return bridge::Answer::fail("missing address");
  const std::string typed = args["address"].get<std::string>();
  mdns::AddressTarget target;
  try {
    target = mdns::expandTarget(typed);
  } catch (const std::exception& e) {
    return bridge::Answer::fail(e.what());
  }
  // Each device once, as its first answer has it: behind one responder,
  // every address of a range may answer for all of them.
  std::set<std::string> emitted;
  std::vector<std::string> inOrder;
  std::map<std::string, bridge::Json> answered;
  bool windowGone = false;
  mdns::queryAddresses(target.addresses, SERVICE_TYPE(), ADDRESS_QUERY_TIMEOUT,
                       [&](const std::string& address, std::vector<mdns::ResolvedService> found) {
                         if (found.empty()) return;
                         bridge::Json names = bridge::Json::array();
                         for (const auto& s : found) {
                           MdnsEntry entry = makeMdnsEntry(s);
                           auto j = toJson(entry);
                           names.push_back(j["name"]);
                           if (windowGone || !emitted.insert(entry.name).second) continue;
                           inOrder.push_back(entry.name);
                           log::debug("app", "MDNS_SCAN_ADD (by address {}): {}", address, entry.name);
                           try {
                             emitter.emitFrom(call.windowLabel, "MDNS_SCAN_ADD", std::move(j));
                           } catch (const std::exception& e) {
                             log::debug("app", "MDNS event not delivered: {}", e.what());
                             windowGone = true;
                           }
                         }
                         answered[address] = std::move(names);
                       });
  if (windowGone) return bridge::Answer::none();
  if (answered.empty()) return bridge::Answer::fail("No device at " + typed + " answered");
  static const char* const kinds[] = {"address", "name", "range"};
  bridge::Json all = bridge::Json::array(), byAddress = bridge::Json::array(), silent = bridge::Json::array();
  for (const auto& name : inOrder) all.push_back(name);
  for (const auto& a : target.addresses) {
    auto it = answered.find(a);
    if (it == answered.end()) silent.push_back(a);
    else byAddress.push_back({{"address", a}, {"names", it->second}});
  }
  return bridge::Answer::ok({{"address", typed},
                             {"kind", kinds[static_cast<int>(target.kind)]},
                             {"names", std::move(all)},
                             {"answered", std::move(byAddress)},
                             {"silent", std::move(silent)}});
}

void mdnsBrowseResetForTests(std::function<std::unique_ptr<mdns::Engine>()> factory,
                             std::chrono::milliseconds earlyWait) {
  // The previous engine is left alive and reachable: a browse task of an
  // earlier test may still hold its stream.
  static std::vector<Daemon*>* retired = new std::vector<Daemon*>;
  retired->push_back(daemonSlot());
  daemonSlot() = new Daemon;
  claimEarly();  // an early browse of an earlier test ends with its engine
  earlySlot() = std::make_shared<Early>();
  earlyLimit() = earlyWait;
  static const auto programs = engineFactory();
  engineFactory() = factory ? std::move(factory) : programs;
  MDNS_STARTED2.store(false);
}

bool mdnsStartedForTests() { return MDNS_STARTED2.load(); }

}  // namespace hm
