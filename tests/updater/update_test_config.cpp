// The application with its update source replaced for a local test: the
// shipped configuration, with the endpoint template and the public key
// taken from HM_TEST_UPDATER_ENDPOINT and HM_TEST_UPDATER_KEY.
#include <cstdlib>

#include "core/app_config.h"

namespace hm {

const AppConfig& releasedAppConfig();

const AppConfig& appConfig() {
  static const AppConfig config = [] {
    AppConfig c = releasedAppConfig();
    if (const char* e = std::getenv("HM_TEST_UPDATER_ENDPOINT")) c.updater.endpoints = {e};
    if (const char* k = std::getenv("HM_TEST_UPDATER_KEY")) c.updater.publicKey = k;
    return c;
  }();
  return config;
}

}  // namespace hm
