// hm:app: the app's name and version, and how many device updates the page
// has running (the quit guard asks while there are any).
#include "bridge/args.h"
#include "services/handlers.h"

namespace hm::services {

Answer appService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  if (op == "version") return Answer::ok(host.appVersion);
  if (op == "name") return Answer::ok(host.appName);
  if (op == "set_running_updates") {
    Args a(call.args, "");
    const int64_t count = a.integer("count");
    if (count < 0 || count > 1000000) throw CallError("invalid value: count out of range, expected 0 to 1000000");
    const int64_t restarting = a.raw("restarting") ? a.integer("restarting") : 0;
    if (restarting < 0 || restarting > 1000000)
      throw CallError("invalid value: restarting out of range, expected 0 to 1000000");
    host.runningUpdates.store(int(count));
    host.restartingUpdates.store(int(restarting));
    return Answer::ok();
  }
  throw CallError("the app service's operation " + op + " is not enabled");
}

}  // namespace hm::services
