#pragma once
// What the host services share, and what they need from the windows. The
// bridge core holds none of it: each service is handed this context.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/device_place.h"
#include "services/scope.h"

namespace hm::services {

class HttpClients;

using hm::DevicePlace;

// The window operations the services use; the shell provides them.
class Windows {
 public:
  virtual ~Windows() = default;
  // "" when the desktop's browser took the address, else why not.
  virtual std::string openExternal(const std::string& url) = 0;
  virtual std::optional<std::string> askSavePath(const std::string& suggestedName) = 0;
  // false: no window with that label.
  virtual bool setSize(const std::string& label, double width, double height) = 0;
  virtual bool setMinSize(const std::string& label, double width, double height) = 0;
  // The device page's own view over a window's page (false: no such window).
  virtual bool showDeviceView(const std::string& label, const DevicePlace& place) = 0;
  virtual bool hideDeviceView(const std::string& label) = 0;
  virtual bool focusDeviceView(const std::string& label, bool forward) = 0;
};

struct HostContext {
  FsScope fsScope{{"**"}};
  HttpScope httpScope{{"http://*/"}};
  std::shared_ptr<HttpClients> httpClients;
  Windows* windows = nullptr;  // null: no windows
  std::filesystem::path resourceDir;
  std::filesystem::path configDir;  // per-user settings; empty: none
  std::string appName;
  std::string appVersion;
  // How many device updates the page last said are running
  // (hm:app|set_running_updates); the app's quit guard asks while any are.
  std::atomic<int> runningUpdates{0};
  // How many devices the page last said are restarting after an accepted image.
  std::atomic<int> restartingUpdates{0};
  // Request bodies read from files, shared by the requests in flight that
  // send the same unchanged file (sharedFileBytes).
  struct SharedReads {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<const std::string>> reads;
  } sharedReads;
};

}  // namespace hm::services
