// hm:device_view: the device page, shown by the shell in a view of its own
// over the calling window's page (no bridge in it); the page places it
// where its frame is.
#include "bridge/args.h"
#include "services/handlers.h"

namespace hm::services {

Answer deviceViewService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  Windows* sh = host.windows;
  if (!sh) throw CallError(kWebviewNotFound);
  Args a(call.args, "");
  bool done = false;
  if (op == "show") {
    DevicePlace p;
    p.url = checkedBrowserUrl(a.string("url"));
    p.title = a.optString("title").value_or("");
    p.x = a.number("x");
    p.y = a.number("y");
    p.width = a.number("width");
    p.height = a.number("height");
    for (double v : {p.x, p.y, p.width, p.height})
      if (!(v >= 0 && v <= 1e6)) throw CallError("invalid value: place out of range, expected 0 to 1000000");
    p.reload = a.boolean("reload", false);
    p.covered = a.boolean("covered", false);
    done = sh->showDeviceView(call.windowLabel, p);
  } else if (op == "hide") {
    done = sh->hideDeviceView(call.windowLabel);
  } else if (op == "focus") {
    done = sh->focusDeviceView(call.windowLabel, a.boolean("forward", true));
  } else {
    throw CallError("the device_view service's operation " + op + " is not enabled");
  }
  if (!done && op != "focus") throw CallError(kWebviewNotFound);
  return Answer::ok(done);
}

}  // namespace hm::services
