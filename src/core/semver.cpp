/*
 * Parses, prints and orders version numbers. SemVer::parse cuts off the build part, then the
 * pre-release part, and reads three numbers from what remains; a failure at any step refuses the
 * whole text. comparePrecedence goes from the numbers to the pre-release identifiers and stops at
 * the first difference.
 */
#include "core/semver.h"

#include <charconv>

namespace hm {
namespace {

bool isAlnumHyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Refuses leading zeros ("0" passes, "01" does not) and values that overflow 64 bits, which
// from_chars reports as an error.
std::optional<uint64_t> number(std::string_view s) {
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numericRule) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty part as well as leading, doubled and trailing dots.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!isAlnumHyphen(c)) return std::nullopt;
    if (numericRule && allDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compareIdentifier(const std::string& a, const std::string& b) {
  const bool an = allDigits(a), bn = allDigits(b);
  if (an && bn) {
    // Compared as text, so numbers too long for an integer still work: without leading zeros the
    // longer one is the larger, as 10 over 9.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an) return -1;
  if (bn) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The plus goes first because build metadata may hold hyphens: in 1.0.0+a-b the hyphen starts no
  // pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto b = identifiers(rest.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = *b;
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto p = identifiers(rest.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = *p;
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string SemVer::str() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i ? "." : "-") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) s += (i ? "." : "+") + build[i];
  return s;
}

int comparePrecedence(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases: 1.0.0 over 1.0.0-rc.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compareIdentifier(a.pre[i], b.pre[i])) return c;
  // With all shared identifiers equal, the longer list ranks higher: alpha.1 over alpha.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace hm
