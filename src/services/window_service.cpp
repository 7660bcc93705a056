// hm:window: a window's size and minimum size.
#include "bridge/args.h"
#include "services/handlers.h"

namespace hm::services {

// Sets a window's size or minimum size, for the window named by label or, if that is missing or
// empty, the calling one. Arguments are checked before the shell is looked up, so a bad size is
// reported even without one.
Answer windowService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  Args a(call.args, "");
  if (op != "set_size" && op != "set_min_size") throw CallError("the window service's operation " + op + " is not enabled");
  std::string label = a.optString("label").value_or("");
  if (label.empty()) label = call.windowLabel;
  const double w = a.number("width");
  const double h = a.number("height");
  if (w < 0 || h < 0 || w > 1e6 || h > 1e6) throw CallError("invalid value: size out of range, expected 0 to 1000000");
  Windows* sh = host.windows;
  if (!sh) throw CallError(kWebviewNotFound);
  // False means the shell did not apply the size, which is reported like a missing shell.
  const bool done = op == "set_size" ? sh->setSize(label, w, h) : sh->setMinSize(label, w, h);
  if (!done) throw CallError(kWebviewNotFound);
  return Answer::ok();
}

}  // namespace hm::services
