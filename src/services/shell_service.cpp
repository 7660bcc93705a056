// hm:shell: the desktop's browser, for a device's own page.
#include "bridge/args.h"
#include "core/origin.h"
#include "services/handlers.h"

namespace hm::services {

std::string checkedBrowserUrl(const std::string& url) {
  const auto refuse = [] {
    return CallError("only an http: address without a user name or password can be opened in the browser");
  };
  if (url.size() > 2048) throw refuse();
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') throw refuse();  // spaces, controls, non-ASCII, backslashes
  // an http: address with a host; a login, even an empty one ("http://@host"), would travel along
  const auto o = originOf(url);
  if (!o || o->scheme != "http" || o->userInfo) throw refuse();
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
