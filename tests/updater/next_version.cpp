// The application as its next release would be: the shipped configuration
// with the version given at build time (HM_NEXT_VERSION).
#include "core/app_config.h"

namespace hm {

const AppConfig& releasedAppConfig();

const AppConfig& appConfig() {
  static const AppConfig config = [] {
    AppConfig c = releasedAppConfig();
    c.product.version = HM_NEXT_VERSION;
    return c;
  }();
  return config;
}

}  // namespace hm
