// Where every built-in host service is registered.
#include "services/services.h"

#include "services/handlers.h"

namespace hm::services {

// Every service works on the same HostContext, each holding shared ownership of it. The http
// registration takes over this function's own reference, so it must stay last: a line added after
// it would find host empty.
void registerHostServices(Bridge& bridge, std::shared_ptr<HostContext> host) {
  bridge.registerService("path", withContext(host, pathService));
  bridge.registerService("fs", withContext(host, fsService));
  bridge.registerService("app", withContext(host, appService));
  bridge.registerService("window", withContext(host, windowService));
  bridge.registerService("dialog", withContext(host, dialogService));
  bridge.registerService("shell", withContext(host, shellService));
  bridge.registerService("device_view", withContext(host, deviceViewService));
  registerWsService(bridge, host);
  registerSettingsService(bridge, host);
  registerHttpService(bridge, std::move(host));
}

}  // namespace hm::services
