/*
 * Asks a responder directly, by unicast to UDP port 5353, for the services of a type, and works
 * out from typed text which addresses to ask. queryAddress() sends questions for the records it
 * lacks, merges the answer into a UnicastRecords and goes on until nothing is left to ask, an
 * answer brings no progress or time is up; servicesOf() then builds the result. Owner names are
 * kept in lower case with a trailing dot, so lookups lower their key and compare exactly.
 * expandTarget() turns an address, range or host name into a list, which queryAddresses() can work
 * through in parallel.
 */
#include "mdns/unicast_query.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <semaphore>
#include <thread>

#include "core/text.h"

namespace hm::mdns {
namespace {

constexpr uint16_t kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33;

using text::lower;

std::string withDot(std::string s) {
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// Labels of a dotted name; a label may not hold a dot here (service types
// and host names never do).
std::vector<std::string> labelsOf(const std::string& name) {
  std::vector<std::string> out;
  // Empty pieces are dropped, so the trailing dot of "_http._tcp.local." adds no fourth label.
  for (auto label : text::split(name, '.'))
    if (!label.empty()) out.emplace_back(label);
  return out;
}

// Reads a possibly compressed name at `pos`; pointers must lead backwards,
// so a hostile packet cannot loop.
bool readName(const uint8_t* d, size_t n, size_t& pos, std::vector<std::string>& labels) {
  // `at` follows the pointers, while `pos` ends just after the name where it stands in the record:
  // behind the first pointer, or behind the closing zero when there is none. `total` counts the
  // length bytes too.
  size_t at = pos, total = 0;
  bool jumped = false;
  for (;;) {
    if (at >= n) return false;
    uint8_t len = d[at];
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= n) return false;
      // A pointer is 14 bits counted from the start of the packet: the bytes C0 0C give 12, the
      // first byte after the header.
      size_t target = static_cast<size_t>(len & 0x3F) << 8 | d[at + 1];
      if (target >= at) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    // The remaining top-bit patterns, 01 and 10, are no label lengths; past this line `len` is at
    // most 63.
    if (len & 0xC0) return false;
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if (at + 1 + len > n) return false;
    // Labels reached through a backward pointer may run forward into that same pointer. A round
    // like that adds at least two bytes here, so the limit of 255 ends it.
    total += len + 1;
    if (total > 255) return false;
    labels.emplace_back(reinterpret_cast<const char*>(d + at + 1), len);
    at += 1 + len;
  }
}

// {"box", "local"} gives "box.local.", and "local." with `from` 1. Dots inside a label are not
// escaped.
std::string join(const std::vector<std::string>& labels, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < labels.size(); ++i) s += labels[i] + ".";
  return s;
}

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

template <class V>
auto* findIn(V& v, const std::string& key) {
  for (auto& [k, x] : v)
    if (k == key) return &x;
  // The cast gives both returns the same type, which the deduced return type requires. front() is
  // not evaluated, so an empty container is fine.
  return static_cast<decltype(&v.front().second)>(nullptr);
}

}  // namespace

std::vector<uint8_t> buildQuery(uint16_t id, const std::vector<std::pair<std::string, uint16_t>>& questions) {
  // The 12-byte DNS header: id, flags 0 for a plain query, the number of questions, and zero for
  // the three record counts.
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0,
                            static_cast<uint8_t>(questions.size() >> 8), static_cast<uint8_t>(questions.size()),
                            0, 0, 0, 0, 0, 0};
  for (const auto& [name, type] : questions) {
    // The instance label may hold dots: it is the first label of a name
    // that ends in a known type.
    std::vector<std::string> labels;
    // "My.Box._http._tcp.local." is cut at 6 into the label "My.Box" and the labels of the rest; a
    // host name such as "box.local." has no "._" and is split at its dots.
    auto typeAt = name.find("._");
    if (typeAt != std::string::npos && type != kPtr) {
      labels.push_back(name.substr(0, typeAt));
      for (auto& l : labelsOf(name.substr(typeAt + 1))) labels.push_back(l);
    } else {
      labels = labelsOf(name);
    }
    for (auto& l : labels) {
      // A longer label is cut to 63 bytes, as a greater length would set the top bits that mark a
      // pointer.
      auto len = std::min<size_t>(l.size(), 63);
      q.push_back(static_cast<uint8_t>(len));
      q.insert(q.end(), l.begin(), l.begin() + static_cast<long>(len));
    }
    q.push_back(0);
    // Type, then class IN (1), high byte first.
    q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  }
  return q;
}

std::optional<std::vector<WireRecord>> readResponse(const uint8_t* d, size_t n) {
  // The header must be whole before its counts are read; the top bit of the third byte marks a
  // response.
  if (n < 12 || !(d[2] & 0x80)) return std::nullopt;
  std::vector<WireRecord> out;
  size_t pos = 12;
  for (unsigned i = 0, qd = u16(d + 4); i < qd; ++i) {
    std::vector<std::string> l;
    if (!readName(d, n, pos, l) || pos + 4 > n) return std::nullopt;
    pos += 4;
  }
  // Answer, authority and additional records are read alike, so SRV, TXT and addresses sent along
  // with a PTR count as well.
  unsigned records = u16(d + 6) + u16(d + 8) + u16(d + 10);
  for (unsigned i = 0; i < records; ++i) {
    std::vector<std::string> owner;
    // Ten bytes follow the owner: type and class (2 each), TTL (4) and data length (2).
    if (!readName(d, n, pos, owner) || pos + 10 > n) return std::nullopt;
    WireRecord w;
    w.type = u16(d + pos);
    w.ttl = static_cast<uint32_t>(u16(d + pos + 4)) << 16 | u16(d + pos + 6);
    uint16_t rdlen = u16(d + pos + 8);
    size_t rd = pos + 10, end = rd + rdlen;
    if (end > n) return std::nullopt;
    // Moved on before the data is read, so that the `continue` for an unused type also lands on
    // the next record.
    pos = end;
    w.owner = lower(join(owner));
    if (w.type == kPtr) {
      // The record's end is the limit, so the name cannot run past its data, while pointers still
      // count from the start of the packet.
      size_t p = rd;
      if (!readName(d, end, p, w.target)) return std::nullopt;
    } else if (w.type == kSrv) {
      // Priority, weight and port take six bytes, and the shortest target name one more.
      if (rdlen < 7) return std::nullopt;
      size_t p = rd + 6;
      if (!readName(d, end, p, w.target)) return std::nullopt;
      w.port = u16(d + rd + 4);
    } else if (w.type == kTxt) {
      for (size_t p = rd; p < end;) {
        size_t len = d[p];
        if (p + 1 + len > end) return std::nullopt;
        std::string t(reinterpret_cast<const char*>(d + p + 1), len);
        p += 1 + len;
        // A service without properties sends one empty string. The list then stays empty, but the
        // record itself is kept, and servicesOf() needs it.
        if (t.empty()) continue;
        // Only the first "=" divides: "a=b=c" is key "a" with value "b=c", "a=" has an empty
        // value, and "a" has none.
        auto eq = t.find('=');
        if (eq == std::string::npos) w.txt.push_back({t, std::nullopt});
        else w.txt.push_back({t.substr(0, eq), t.substr(eq + 1)});
      }
    } else if ((w.type == kA && rdlen == 4) || (w.type == kAaaa && rdlen == 16)) {
      w.address = w.type == kA ? IpAddress::v4(d + rd) : IpAddress::v6(d + rd);
    } else {
      continue;  // of no use here
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string joinLabels(const std::vector<std::string>& labels, size_t from) { return join(labels, from); }

bool parseAnswer(const uint8_t* d, size_t n, uint16_t id, const std::string& serviceType, UnicastRecords& into) {
  if (n < 12 || u16(d) != id) return false;
  auto records = readResponse(d, n);
  if (!records) return false;
  // Merged into a copy, so that a `false` further down leaves `into` as it was.
  UnicastRecords r = into;
  const std::string type = lower(withDot(serviceType));
  for (auto& w : *records) {
    if (w.type == kPtr && w.owner == type) {
      if (w.target.size() < 2) return false;
      // <instance>.<type>: the instance is the first label, as it came.
      if (lower(join(w.target, 1)) != type) continue;
      std::string full = w.target[0] + "." + withDot(serviceType);
      // A repeated question can bring the same PTR again, perhaps in other case; the first
      // spelling is kept.
      bool known = false;
      for (auto& f : r.instances) known = known || lower(f) == lower(full);
      if (!known) r.instances.push_back(full);
    } else if (w.type == kSrv) {
      UnicastRecords::Srv s{join(w.target), w.port};
      if (auto* x = findIn(r.srv, w.owner)) *x = s;
      else r.srv.emplace_back(w.owner, s);
    } else if (w.type == kTxt) {
      if (auto* x = findIn(r.txt, w.owner)) *x = std::move(w.txt);
      else r.txt.emplace_back(w.owner, std::move(w.txt));
    } else if (w.type == kA || w.type == kAaaa) {
      bool known = false;
      for (auto& [h, x] : r.addresses) known = known || (h == w.owner && x == w.address);
      if (!known) r.addresses.emplace_back(w.owner, w.address);
    }
  }
  into = std::move(r);
  return true;
}

std::vector<ResolvedService> servicesOf(const UnicastRecords& r, const std::string& serviceType,
                                        const IpAddress& answeredFrom) {
  std::vector<ResolvedService> out;
  for (const auto& full : r.instances) {
    auto key = lower(full);
    auto* srv = findIn(const_cast<UnicastRecords&>(r).srv, key);
    auto* txt = findIn(const_cast<UnicastRecords&>(r).txt, key);
    // Without both SRV and TXT the service is incomplete and left out, as can happen when time
    // runs out.
    if (!srv || !txt) continue;
    ResolvedService s;
    s.fullName = full;
    s.serviceType = withDot(serviceType);
    s.hostName = srv->host;
    s.port = srv->port;
    s.txt = *txt;
    for (const auto& [h, a] : r.addresses)
      if (h == lower(srv->host)) s.addresses.push_back(a);
    // `answeredFrom` is the address that was asked, even when the packet came from another one.
    if (s.addresses.empty()) s.addresses.push_back(answeredFrom);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ResolvedService> queryAddress(const std::string& address, const std::string& serviceType,
                                          std::chrono::milliseconds timeout) {
  addrinfo hints{};
  // Numeric only: the text is parsed and no name server is asked.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* ai = nullptr;
  if (address.empty() || getaddrinfo(address.c_str(), "5353", &hints, &ai) != 0 || !ai)
    throw Error("Not an IP address: " + address);
  IpAddress from;
  if (ai->ai_family == AF_INET)
    from = IpAddress::v4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
  else
    from = IpAddress::v6(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr);
  int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(ai);
    throw Error(std::string("Cannot ask ") + address + ": " + std::strerror(errno));
  }
  // Not connected: a responder may answer from another of its addresses
  // (common responders send from the interface's first one). Answers are
  // taken from port 5353 only and must carry the query's random id.
  sockaddr_storage to{};
  std::memcpy(&to, ai->ai_addr, ai->ai_addrlen);
  socklen_t toLen = ai->ai_addrlen;
  freeaddrinfo(ai);

  std::mt19937 rng{std::random_device{}()};
  UnicastRecords r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string type = withDot(serviceType);
  uint16_t id = 0;
  std::vector<std::pair<std::string, uint16_t>> asked;
  // Lists what is still missing: the PTR while no instance is known, then SRV and TXT for each
  // instance, then addresses for hosts without one. A responder that sends all of it with its
  // first answer leaves this empty, which ends the query.
  auto nextQuestions = [&] {
    std::vector<std::pair<std::string, uint16_t>> q;
    if (r.instances.empty()) q.emplace_back(type, kPtr);
    for (const auto& full : r.instances) {
      if (!findIn(r.srv, lower(full))) q.emplace_back(full, kSrv);
      if (!findIn(r.txt, lower(full))) q.emplace_back(full, kTxt);
    }
    for (const auto& [name, srv] : r.srv) {
      bool has = false;
      for (auto& [h, a] : r.addresses) has = has || h == lower(srv.host);
      if (!has && q.size() < 32) {
        q.emplace_back(srv.host, kA);
        q.emplace_back(srv.host, kAaaa);
      }
    }
    // Twenty new instances need 40 questions: 32 go out now, covering 16 instances, and the other
    // 8 follow once those are answered. The address pair above can overshoot from 31 to 33, which
    // this also trims.
    if (q.size() > 32) q.resize(32);
    return q;
  };
  // `again` is true for the first packet and for a resend after silence. When it is false, an
  // accepted answer that leaves the same questions open ends the query.
  auto sendNext = [&](bool again) {
    auto q = nextQuestions();
    if (q.empty()) return false;
    // A host without address records is asked once; the answering address stands in.
    if (!again && q == asked) return false;
    asked = q;
    // Each packet gets a new id, and parseAnswer() accepts only the latest.
    id = static_cast<uint16_t>(rng());
    auto packet = buildQuery(id, q);
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen);
    return true;
  };
  bool pending = sendNext(true);
  auto lastSent = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(9000);
  while (pending) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto resendAt = lastSent + std::chrono::milliseconds(1000);
    auto until = std::min(deadline, resendAt);
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    int rc = ::poll(&p, 1, ms);
    if (rc == 0) {
      // A wait that ended at the deadline sends nothing more; the top of the loop then breaks out.
      if (std::chrono::steady_clock::now() >= resendAt) {
        pending = sendNext(true);
        lastSent = std::chrono::steady_clock::now();
      }
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    sockaddr_storage src{};
    socklen_t srcLen = sizeof src;
    ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
    if (got <= 0) continue;
    uint16_t srcPort = src.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&src)->sin_port)
                                                : ntohs(reinterpret_cast<sockaddr_in6*>(&src)->sin6_port);
    if (srcPort != 5353) continue;
    // A malformed packet or one with another id changes nothing, and `lastSent` stays, so it does
    // not put off the resend.
    if (!parseAnswer(buf.data(), static_cast<size_t>(got), id, type, r)) continue;
    pending = sendNext(false);
    lastSent = std::chrono::steady_clock::now();
  }
  ::close(fd);
  return servicesOf(r, type, from);
}

namespace {

// In host byte order, so that addresses can be compared, counted and stepped through as numbers.
std::optional<uint32_t> ipv4Of(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4Text(uint32_t v) {
  in_addr a{htonl(v)};
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// Uses the same hints as queryAddress(), so the two agree on what an address is, including IPv6
// with a scope after "%".
bool isNumericAddress(const std::string& text) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* ai = nullptr;
  if (text.empty() || getaddrinfo(text.c_str(), "5353", &hints, &ai) != 0 || !ai) return false;
  freeaddrinfo(ai);
  return true;
}

// Letters, digits, '-' and '_' in labels of 1 to 63, at most 253 in all; a
// text of digits and dots only is a mistyped address, not a name.
bool isHostName(const std::string& text) {
  std::string name = text;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  bool onlyDigits = true;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // Refuses a leading dot and two in a row.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
    onlyDigits = onlyDigits && c >= '0' && c <= '9';
  }
  return label > 0 && !onlyDigits;
}

std::vector<std::string> resolveName(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* ai = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &ai);
  if (rc != 0 || !ai) throw Error("Cannot find the host name " + name + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = ai; p && out.size() < MAX_RANGE_ADDRESSES; p = p->ai_next) {
    char host[NI_MAXHOST];
    if (getnameinfo(p->ai_addr, p->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    // The resolver's order is kept, and an address it lists twice is asked once.
    if (std::find(out.begin(), out.end(), host) == out.end()) out.emplace_back(host);
  }
  freeaddrinfo(ai);
  if (out.empty()) throw Error("Cannot find the host name " + name + ": no address");
  return out;
}

// "a.b.c.X-Y" (the last number only) or "a.b.c.X-e.f.g.Y"; nullopt when the
// text is not shaped as a range at all.
std::optional<AddressTarget> rangeOf(const std::string& text) {
  auto dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string from = text.substr(0, dash), to = text.substr(dash + 1);
  auto trim = [](std::string& s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
  };
  trim(from);
  trim(to);
  auto start = ipv4Of(from);
  // A host name may hold a dash: "my-box.local" has "my" before it, which is no IPv4 address, so
  // nullopt lets expandTarget() go on to names. After a valid start address, errors are thrown
  // instead.
  if (!start) {
    if (from.find(':') != std::string::npos && isNumericAddress(from))
      throw Error("Only IPv4 addresses can be given as a range: " + text);
    return std::nullopt;
  }
  std::optional<uint32_t> end;
  if (to.find('.') != std::string::npos) {
    end = ipv4Of(to);
  } else if (!to.empty() && to.size() <= 3 && std::all_of(to.begin(), to.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (auto last = std::stoul(to); last <= 255) end = (*start & 0xFFFFFF00u) | static_cast<uint32_t>(last);
  }
  if (!end) throw Error("Not a range of IPv4 addresses: " + text + " (write it as 10.0.4.10-60)");
  if (*end < *start) throw Error("The range " + text + " ends before it starts");
  // In 64 bits, as the whole IPv4 space holds 2^32 addresses, which would wrap to 0 in 32. The
  // limit is checked before the list is built.
  uint64_t count = uint64_t(*end) - *start + 1;
  if (count > MAX_RANGE_ADDRESSES)
    throw Error("The range " + text + " holds " + std::to_string(count) + " addresses; at most " +
                std::to_string(MAX_RANGE_ADDRESSES) + " can be asked at once");
  AddressTarget t{AddressTarget::Kind::Range, {}};
  // `v` is 64-bit as well, so it can pass the highest IPv4 address and end the loop.
  for (uint64_t v = *start; v <= *end; ++v) t.addresses.push_back(ipv4Text(static_cast<uint32_t>(v)));
  return t;
}

}  // namespace

AddressTarget expandTarget(const std::string& typed) {
  const std::string text = hm::text::trim(typed);
  if (isNumericAddress(text)) return {AddressTarget::Kind::Address, {text}};
  if (auto range = rangeOf(text)) return *range;
  if (isHostName(text)) return {AddressTarget::Kind::HostName, resolveName(text)};
  throw Error("Not an IP address, host name or range: " + typed);
}

// Returns once all addresses have been handled. `done` runs once for each, one call at a time, in
// the order the queries finish and usually on a worker thread; an empty list means no service was
// found or the query failed.
void queryAddresses(const std::vector<std::string>& addresses, const std::string& serviceType,
                    std::chrono::milliseconds timeout,
                    const std::function<void(const std::string&, std::vector<ResolvedService>)>& done) {
  // Shared by every caller: two ranges at once still ask 16 addresses at a time.
  static std::counting_semaphore<MAX_PARALLEL_QUERIES> slots(MAX_PARALLEL_QUERIES);
  std::atomic<size_t> next{0};
  std::mutex doneMutex;
  auto work = [&] {
    // fetch_add hands each index to one worker only.
    for (size_t i; (i = next.fetch_add(1)) < addresses.size();) {
      slots.acquire();
      std::vector<ResolvedService> found;
      try {
        found = queryAddress(addresses[i], serviceType, timeout);
      } catch (const std::exception&) {
        // A socket that cannot be had counts as no answer.
      }
      // Given back before the wait for doneMutex, so a slow `done` does not keep a slot from
      // another caller.
      slots.release();
      std::lock_guard lock(doneMutex);
      try {
        done(addresses[i], std::move(found));
      } catch (const std::exception&) {
        // The caller's to report; a worker thread must not end the process.
      }
    }
  };
  const size_t n = std::min<size_t>(addresses.size(), MAX_PARALLEL_QUERIES);
  // A single address, or none, is handled on the caller's own thread.
  if (n <= 1) return work();
  // Declared last and so destroyed first: the jthreads join before `next` and `doneMutex`, which
  // they use by reference, go away.
  std::vector<std::jthread> workers;
  for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
}

}  // namespace hm::mdns
