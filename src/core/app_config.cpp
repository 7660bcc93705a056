#include "core/app_config.h"

namespace hm {

const AppConfig& appConfig() {
  static const AppConfig config = [] {
    AppConfig c;
    c.product = {"Heliomark Control Center", "2024.1.1-b8081084390", "Vellmar Audio \u00ae",
                 "Heliomark Control Center"};
    c.bundleId = "com.vellmar.heliomark-control-center";
    c.mainWindow = {"main", "Heliomark Control Center", 800, 600, true, true};
    c.updater.active = true;
    c.updater.dialog = true;
    c.updater.host = "releases.example.com";
    return c;
  }();
  return config;
}

}  // namespace hm
