/*
 * Fills in the request address, turns the server's JSON answer into a checked manifest and puts
 * versions in order. In parseManifest the helpers throw on bad fields, and its catch blocks turn
 * that into the string alternative of the result, so a caller tests the variant instead of
 * catching. Dates are only checked, by rfc3339Error at fixed character positions, and stay text.
 * compareVersions adds build metadata to the order that comparePrecedence gives. No state is kept
 * between calls.
 */
#include "updater/manifest.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace hm::updater {
namespace {

using Json = nlohmann::json;

// The position moves past the inserted text, so a replacement that contains the search text is not
// replaced again. The search text must not be empty: it would match at every position and the loop
// would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Reads exactly n decimal digits at pos, with no sign or blank. Text that is too short gives false
// instead of a read past the end. After false, out must not be used.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12 because it indexes the table; rfc3339Error checks that before it asks
// for the day limit.
int daysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// A text field that may be absent or null.
std::optional<std::string> optionalText(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // A wrong type is an error, not an absence, so it does not set off a fallback such as `name` for
  // `version`.
  if (!it->is_string()) throw std::runtime_error(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

std::string checkedUrl(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Curl only judges the text, which is returned as given. With no flags set, an address without a
  // scheme is refused.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) throw std::runtime_error("invalid value for `url`: " + std::string(curl_url_strerror(rc)));
  return text;
}

int compareBuildIdentifier(const std::string& a, const std::string& b) {
  auto numeric = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
  const bool an = numeric(a), bn = numeric(b);
  if (an && bn) {
    // Comparing the digits as text cannot overflow, however long the number. Without leading zeros
    // the longer one is larger: "9" against "10" has lengths 1 and 2 and gives -1. For all zeros
    // the search gives npos, std::min cuts it to the size, and the result is empty.
    auto strip = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of('0'), s.size())); };
    const std::string x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    // Same value: the one with fewer leading zeros first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  // A purely numeric identifier ranks below one with other characters, so "99" comes before "a".
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string fillEndpoint(std::string_view encodedTemplate, std::string_view target, std::string_view arch,
                         std::string_view currentVersion) {
  // Decoding comes first because the braces may be percent-encoded, as in "%7B%7Btarget%7D%7D". It
  // also means that a percent sign in an inserted value is left alone.
  std::string url = text::percentDecode(encodedTemplate);
  replaceAll(url, "{{current_version}}", currentVersion);
  replaceAll(url, "{{target}}", target);
  replaceAll(url, "{{arch}}", arch);
  return url;
}

std::optional<std::string> rfc3339Error(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-') return "the year is not four digits followed by '-'";
  if (!digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-' || month < 1 || month > 12)
    return "the month is out of range or malformed";
  // The year decides the limit for February: 2024-02-29 passes, 2023-02-29 does not.
  if (!digits(s, 8, 2, day) || day < 1 || day > daysIn(year, month)) return "the day is out of range or malformed";
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return "expected 'T' between the date and the time";
  if (!digits(s, 11, 2, hour) || hour > 23 || s.size() < 14 || s[13] != ':') return "the hour is out of range or malformed";
  if (!digits(s, 14, 2, minute) || minute > 59 || s.size() < 17 || s[16] != ':')
    return "the minute is out of range or malformed";
  // 60 is accepted for a leap second, on any date.
  if (!digits(s, 17, 2, second) || second > 60) return "the second is out of range or malformed";
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return "the fraction of a second has no digits";
  }
  if (pos >= s.size()) return "the UTC offset is missing";
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || oh > 23 || s.size() < pos + 4 || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || om > 59)
      return "the UTC offset is out of range or malformed";
    // An offset such as "+05:30" takes six characters, sign and colon included.
    pos += 6;
  } else {
    return "the UTC offset is malformed";
  }
  if (pos != s.size()) return "unexpected trailing characters";
  return std::nullopt;
}

std::variant<ReleaseManifest, std::string> parseManifest(std::string_view body, const std::string& platformKey) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception& e) {
    return "JSON error: " + std::string(e.what());
  }
  ReleaseManifest m;
  try {
    if (!doc.is_object()) throw std::runtime_error("the updater response is not a JSON object");
    auto version = optionalText(doc, "version");
    // Used only when `version` is absent or null.
    if (!version) version = optionalText(doc, "name");
    if (!version) throw std::runtime_error("missing field `version`");
    // The view drops leading "v" letters, so "v1.2.0" is parsed as "1.2.0", while the error text
    // below still quotes the original.
    std::string_view v = *version;
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    auto parsed = SemVer::parse(v);
    if (!parsed) throw std::runtime_error("invalid value for `version`: \"" + *version + "\" is not a SemVer version");
    m.version = *parsed;
    m.notes = optionalText(doc, "notes").value_or("");
    m.pubDate = optionalText(doc, "pub_date");
    if (m.pubDate)
      if (auto why = rfc3339Error(*m.pubDate)) throw std::runtime_error("invalid value for `pub_date`: " + *why);

    auto platforms = doc.find("platforms");
    // A null `platforms` counts as absent, and the top-level fields then apply to whatever
    // platform was asked for.
    if (platforms == doc.end() || platforms->is_null()) {
      auto url = optionalText(doc, "url");
      if (!url) throw std::runtime_error("the `url` field was not set on the updater response");
      auto signature = optionalText(doc, "signature");
      if (!signature) throw std::runtime_error("the `signature` field was not set on the updater response");
      m.url = checkedUrl(*url);
      m.signature = *signature;
    } else {
      if (!platforms->is_object()) throw std::runtime_error("invalid type for `platforms`: expected an object");
      // Every entry must be well-formed, even those for other platforms.
      for (auto& [key, entry] : platforms->items()) {
        if (!entry.is_object()) throw std::runtime_error("invalid type for platform `" + key + "`: expected an object");
        auto url = optionalText(entry, "url");
        auto signature = optionalText(entry, "signature");
        if (!url) throw std::runtime_error("missing field `url` in platform `" + key + "`");
        if (!signature) throw std::runtime_error("missing field `signature` in platform `" + key + "`");
        // Called only for its exception; the returned text is not needed here.
        checkedUrl(*url);
      }
      auto entry = platforms->find(platformKey);
      if (entry == platforms->end())
        return "the platform `" + platformKey + "` was not found on the response `platforms` object";
      // The loop has already shown that both fields of this entry are strings and that the URL
      // parses, so they are read without further checks.
      m.url = (*entry)["url"].get<std::string>();
      m.signature = (*entry)["signature"].get<std::string>();
    }
  } catch (const std::exception& e) {
    return "JSON error: " + std::string(e.what());
  }
  return m;
}

int compareVersions(const SemVer& a, const SemVer& b) {
  if (int c = comparePrecedence(a, b)) return c;
  // Reached only at equal precedence. The first differing identifier decides; if one list is the
  // start of the other, the shorter ranks lower, so "1.0.0" comes before "1.0.0+1".
  for (size_t i = 0; i < a.build.size() && i < b.build.size(); ++i)
    if (int c = compareBuildIdentifier(a.build[i], b.build[i])) return c;
  if (a.build.size() == b.build.size()) return 0;
  return a.build.size() < b.build.size() ? -1 : 1;
}

}  // namespace hm::updater
