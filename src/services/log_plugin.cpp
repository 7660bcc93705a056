// plugin:log: the page's log lines, into the process's log.
#include "bridge/args.h"
#include "logging/log.h"
#include "services/services.h"

namespace hm::services {

// Turns one "log" command into a log::Record; any other command is answered with a failure.
void registerLogPlugin(Bridge& bridge) {
  bridge.registerPlugin("log", [](const std::string& cmd, const Call& call, Bridge&) {
    if (cmd != "log") return Answer::fail("command " + cmd + " not found");
    Args a(call.args, cmd);
    const int64_t n = a.integer("level");
    const auto level = log::fromBridgeLevel(n);
    // Both tests come before *level is read: the conversion must have succeeded and the number
    // must lie in 1 to 5, so 0 and 6 are refused.
    if (!level || n < 1 || n > 5) a.fail("level", "invalid value: " + std::to_string(n) + ", expected one of: 1, 2, 3, 4, 5");
    log::Record r;
    r.level = *level;
    r.message = a.string("message");
    // Lines without a location are filed under "webview".
    r.target = a.optString("location").value_or("webview");
    r.file = a.optString("file");
    r.line = a.optU32("line");
    if (auto kv = a.optStringMap("keyValues")) r.keyValues = std::move(*kv);
    log::log(std::move(r));
    return Answer::ok();
  });
}

}  // namespace hm::services
