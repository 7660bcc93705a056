/*
 * Builds the compiled-in settings on the first call and hands every caller a reference to the same
 * constant object.
 */
#include "core/app_config.h"

namespace hm {

const AppConfig& appConfig() {
  static const AppConfig config = [] {
    AppConfig c;
    c.product = {"Heliomark Control Center", "2024.1.1-b8081084390", "Vellmar Audio \u00ae",
                 "Heliomark Control Center"};
    c.bundleId = "com.vellmar.heliomark-control-center";
    // Filled by position, so the order of the fields in WindowSettings matters; the last three are
    // resizable, visible and stayOnOrigin.
    c.mainWindow = {"main", "Heliomark Control Center", 800, 600, true, true, true};
    c.updater.active = true;
    c.updater.dialog = true;
    c.updater.host = "updates.heliomark.example";
    // Reads host, which must therefore be set first.
    c.updater.endpoints = {"https://" + c.updater.host +
                           "/api/scc/update/77b9a54a-5d94-4d20-9a4b-982f6f35659a"
                           "/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"};
    // The release key; its secret half never enters the repository (docs/releasing.md).
    c.updater.publicKey =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjY0NjlFQjA2RDVERjI5QwpSV1NjOGwxdHNKNUdaajk5ZGFQUWxG"
        "am03bXNiY2cyUDhBbXN3b0dnbFlrYmY1dkxpUmxka3NMQQo=";
    return c;
  }();
  return config;
}

}  // namespace hm
