// hm:shell: the desktop's browser, for a device's own page.
#include <cctype>
#include <string_view>

#include "bridge/args.h"
#include "services/handlers.h"

namespace hm::services {

std::string checkedBrowserUrl(const std::string& url) {
  const auto refuse = [] {
    return CallError("only an http: address without a user name or password can be opened in the browser");
  };
  // scheme "http", case-insensitive, then "//" and an authority
  static constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size() || url.size() > 2048) throw refuse();
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) throw refuse();
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') throw refuse();  // spaces, controls, non-ASCII, backslashes
  const size_t end = url.find_first_of("/?#", kScheme.size());
  const std::string authority = url.substr(kScheme.size(), end == std::string::npos ? std::string::npos : end - kScheme.size());
  if (authority.empty() || authority.find('@') != std::string::npos) throw refuse();
  return url;
}

// Plain http only, and nothing that carries a login along.
Answer shellService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  if (op != "open_url") throw CallError("the shell service's operation " + op + " is not enabled");
  Args a(call.args, "");
  const std::string url = checkedBrowserUrl(a.string("url"));
  Windows* sh = host.windows;
  if (!sh) throw CallError("the shell service is not available without a window");
  if (std::string why = sh->openExternal(url); !why.empty()) throw CallError("cannot open " + url + ": " + why);
  return Answer::ok();
}

}  // namespace hm::services
