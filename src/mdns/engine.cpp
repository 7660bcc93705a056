/*
 * Builds addresses from raw bytes, renders addresses and events as text, and hands events between
 * threads through a closable queue. describe() picks a formatter by the event's active alternative
 * and relies on quoted() and IpAddress::text() for the parts. The queue and its closed flag share
 * one mutex, and a condition variable wakes readers when either changes.
 */
#include "mdns/engine.h"

#include <cstring>
#include <sstream>

#include <fmt/format.h>

namespace hm::mdns {

// The caller must supply at least 4 readable bytes, most significant first, since text() prints
// them in that order.
IpAddress IpAddress::v4(const uint8_t* b) {
  IpAddress a;
  a.family = Family::V4;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

IpAddress IpAddress::v6(const uint8_t* b) {
  IpAddress a;
  a.family = Family::V6;
  std::memcpy(a.bytes.data(), b, 16);
  return a;
}

std::string IpAddress::text() const {
  const auto& b = bytes;
  if (family == Family::V4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);

  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // IPv4-mapped addresses keep their dotted tail (RFC 5952 section 5).
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff)
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The longest run of two or more zero groups, the first one on a tie, becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) { bestStart = i; bestLen = j - i; }
    i = j;
  }
  // A lone zero group stays as "0"; -1 never matches an index below, so nothing is collapsed.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Stops one short because the loop's own ++i takes the last step. For fe80:0:0:0:0:0:0:1, i
      // goes 1, 6, 7, giving "fe80::1".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

namespace {
// Non-ASCII text is escaped byte by byte, so UTF-8 "é" becomes \xc3\xa9. The unsigned loop
// variable keeps such bytes from formatting as negative numbers.
std::string quoted(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { o += '\\'; o += static_cast<char>(c); }
    else if (c < 0x20 || c >= 0x7f) o += fmt::format("\\x{:02x}", c);
    else o += static_cast<char>(c);
  }
  return o + "\"";
}
}  // namespace

std::string describe(const Event& e) {
  struct V {
    std::string operator()(const SearchStarted& s) const { return "SearchStarted(" + quoted(s.text) + ")"; }
    std::string operator()(const ServiceFound& s) const {
      return "ServiceFound(" + quoted(s.type) + ", " + quoted(s.fullName) + ")";
    }
    std::string operator()(const ServiceResolved& r) const {
      const auto& s = r.service;
      std::string addrs;
      for (const auto& a : s.addresses) addrs += (addrs.empty() ? "" : ", ") + a.text();
      std::string txt;
      // A key without a value prints alone, while an empty value prints as "k"="".
      for (const auto& p : s.txt)
        txt += (txt.empty() ? "" : ", ") + quoted(p.key) + (p.value ? "=" + quoted(*p.value) : "");
      return fmt::format("ServiceResolved(name: {}, host: {}, port: {}, addresses: [{}], txt: [{}])", quoted(s.fullName),
                         quoted(s.hostName), s.port, addrs, txt);
    }
    std::string operator()(const ServiceRemoved& s) const {
      return "ServiceRemoved(" + quoted(s.type) + ", " + quoted(s.fullName) + ")";
    }
    std::string operator()(const SearchStopped& s) const { return "SearchStopped(" + quoted(s.type) + ")"; }
  };
  return std::visit(V{}, e);
}

std::optional<Event> EventStream::next() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !q_.empty() || closed_; });
  // Reached empty only after close(), so events queued earlier are still delivered before nullopt
  // ends the stream.
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void EventStream::push(Event e) {
  {
    std::lock_guard l(m_);
    // Events pushed after close() are dropped silently.
    if (closed_) return;
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void EventStream::close() {
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  // Wakes all blocked readers, as one notification would leave the others waiting forever.
  cv_.notify_all();
}

}  // namespace hm::mdns
