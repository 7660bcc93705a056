#pragma once
// The one reading of an address's origin (scheme, host, port) for every
// "is this the application's own page" check: the bridge, the shell, the
// transport and the web-process extension must never disagree on it.
#include <optional>
#include <string>
#include <string_view>

namespace hm {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
  int port = 0;        // the scheme's default when the address names none (0 if it has none)
  bool userInfo = false;  // the address carries a user name or password (no part of the origin)

  bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
  // "http://localhost:1234"
  std::string text() const;
  // "http://localhost/*": the user-script allow pattern (patterns with a port never match).
  std::string allowPattern() const;
};

// The origin of an absolute address; nullopt when it does not parse or has no host.
std::optional<Origin> originOf(std::string_view url);

// Whether both addresses parse and share an origin.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace hm
