#pragma once
#include <string>
#include <vector>

#include "core/semver.h"

namespace hm {

struct ProductInfo {
  std::string name;
  std::string version;
  std::string publisher;
  std::string description;
};

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0;   // initial inner size, logical pixels
  int height = 0;
  bool resizable = true;
  bool visible = true;
  // The main frame shows only the origin of the window's start address: a
  // link, a dropped file or a redirect elsewhere is refused.
  bool stayOnOrigin = false;
};

// Release server and signing key of the self-update.
struct UpdaterSettings {
  bool active = true;
  bool dialog = true;                  // the host asks the user itself
  std::string host;                    // release server host name
  std::vector<std::string> endpoints;  // URL templates, braces percent-encoded
  std::string publicKey;               // Base64 of a Minisign public-key file
};

// The compiled-in configuration.
struct AppConfig {
  ProductInfo product;
  std::string bundleId;
  WindowSettings mainWindow;
  UpdaterSettings updater;
  // Bridge access: the only origin whose pages may call the host is the
  // application's own, set at start-up from the UI port.
};

const AppConfig& appConfig();

}  // namespace hm
