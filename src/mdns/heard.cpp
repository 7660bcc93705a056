/*
 * Keeps SRV, TXT and address records under their lower-case owner names, each with the time it
 * lapses, and joins them into a service on request. Lapsed records can stay in the maps until a
 * full store is swept, so the readers compare `until` with the time themselves. There is no lock
 * here: callers must keep their calls from overlapping.
 */
#include "mdns/heard.h"

#include <algorithm>

#include "core/text.h"

namespace hm::mdns {
namespace {

constexpr uint16_t kA = 1, kTxt = 16, kAaaa = 28, kSrv = 33;
// Longer TTLs are not needed: the records serve a browse's first report.
constexpr uint32_t kMaxTtlSeconds = 4500;

template <class M, class F>
void eraseIf(M& m, F lapsed) {
  for (auto it = m.begin(); it != m.end();) it = lapsed(it->second) ? m.erase(it) : std::next(it);
}

}  // namespace

bool HeardRecords::roomFor(Clock::time_point now) {
  // An owner counts once in each map that holds it: a service with SRV and TXT plus its host's
  // addresses makes three.
  if (names() < maxNames_) return true;
  // Full: lapsed records are swept at most once a second, so that a flood
  // of new names does not cost a walk of the whole store per record.
  if (now < nextSweep_) return false;
  nextSweep_ = now + std::chrono::seconds(1);
  eraseIf(srv_, [&](const Srv& s) { return s.until <= now; });
  eraseIf(txt_, [&](const Txt& t) { return t.until <= now; });
  // The inner pass drops lapsed addresses first; the owner goes only when none is left.
  eraseIf(addresses_, [&](std::map<IpAddress, Clock::time_point>& a) {
    eraseIf(a, [&](Clock::time_point until) { return until <= now; });
    return a.empty();
  });
  return names() < maxNames_;
}

void HeardRecords::add(const std::vector<WireRecord>& records, Clock::time_point now) {
  for (const auto& w : records) {
    // A TTL of 120 lapses after 120 seconds, one of 86400 after 4500.
    const auto until = now + std::chrono::seconds(std::min(w.ttl, kMaxTtlSeconds));
    if (w.type == kSrv) {
      // A name already held is replaced without asking for room, so a full store still refreshes
      // what it has.
      if (w.ttl == 0) srv_.erase(w.owner);
      else if (srv_.count(w.owner) || roomFor(now)) srv_[w.owner] = {joinLabels(w.target), w.port, until};
    } else if (w.type == kTxt) {
      if (w.ttl == 0) txt_.erase(w.owner);
      else if (txt_.count(w.owner) || roomFor(now)) txt_[w.owner] = {w.txt, until};
    } else if (w.type == kA || w.type == kAaaa) {
      auto it = addresses_.find(w.owner);
      if (w.ttl == 0) {
        if (it == addresses_.end()) continue;
        it->second.erase(w.address);
        if (it->second.empty()) addresses_.erase(it);
      } else if (it != addresses_.end()) {
        // Addresses of one owner add up, each with its own lapse time, whereas a new SRV or TXT
        // replaces the old one.
        it->second[w.address] = until;
      } else if (roomFor(now)) {
        addresses_[w.owner][w.address] = until;
      }
    }
  }
}

std::optional<ResolvedService> HeardRecords::service(const std::string& fullName, const std::string& serviceType,
                                                     Clock::time_point now) const {
  const std::string key = text::lower(fullName);
  auto s = srv_.find(key);
  auto t = txt_.find(key);
  if (s == srv_.end() || t == txt_.end() || s->second.until <= now || t->second.until <= now) return std::nullopt;
  // The host is stored as it came, but the map's keys are lower-case.
  auto a = addresses_.find(text::lower(s->second.host));
  if (a == addresses_.end()) return std::nullopt;
  ResolvedService r;
  r.fullName = fullName;
  r.serviceType = serviceType;
  r.hostName = s->second.host;
  r.port = s->second.port;
  r.txt = t->second.props;
  for (const auto& [addr, until] : a->second)
    if (until > now) r.addresses.push_back(addr);
  if (r.addresses.empty()) return std::nullopt;
  return r;
}

// The pointer leads into the store and holds only until the next add() or clear().
const std::vector<TxtProperty>* HeardRecords::txt(const std::string& fullName, Clock::time_point now) const {
  auto t = txt_.find(text::lower(fullName));
  return t == txt_.end() || t->second.until <= now ? nullptr : &t->second.props;
}

void HeardRecords::clear() {
  srv_.clear();
  txt_.clear();
  addresses_.clear();
}

}  // namespace hm::mdns
