/*
 * Reads origins with GLib's URI parser and normalises them, so that comparing addresses comes down
 * to comparing fields. sameOrigin calls originOf for both sides, and two addresses that fail to
 * parse do not match.
 */
#include "core/origin.h"

#include <glib.h>

#include "core/text.h"

namespace hm {

std::string Origin::text() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::string Origin::allowPattern() const { return scheme + "://" + host + "/*"; }

std::optional<Origin> originOf(std::string_view url) {
  const std::string copy(url);
  GUri* u = g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  if (scheme && host && *host) {
    Origin o;
    o.scheme = text::lower(scheme);
    o.host = text::lower(host);
    // GLib returns an IPv6 host without brackets; without them text() would run its colons into
    // the port.
    if (o.host.find(':') != std::string::npos) o.host = "[" + o.host + "]";
    o.port = g_uri_get_port(u);
    // GLib gives -1 when the address names no port.
    if (o.port < 0) o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
    o.userInfo = g_uri_get_userinfo(u) != nullptr;
    out = std::move(o);
  }
  g_uri_unref(u);
  return out;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  const auto x = originOf(a);
  const auto y = originOf(b);
  return x && y && *x == *y;
}

}  // namespace hm
