#pragma once
#include <cstdint>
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

// The largest release archive the self-update downloads: it is held in
// memory until its signature is checked. A larger one (announced or not) is
// refused before anything is written; so is one that would leave its disk
// with less than kMinFreeBytesAfterRelease free.
inline constexpr uint64_t kMaxReleaseBytes = uint64_t(512) << 20;
inline constexpr uint64_t kMinFreeBytesAfterRelease = uint64_t(32) << 20;
// The largest update-check answer (the release manifest) the self-update reads.
inline constexpr uint64_t kMaxReleaseManifestBytes = uint64_t(1) << 20;

// Release server and signing key of the self-update.
struct UpdaterSettings {
  bool active = true;
  bool dialog = true;                  // the host asks the user itself
  std::string host;                    // release server host name
  std::vector<std::string> endpoints;  // URL templates, braces percent-encoded
  std::string publicKey;               // Base64 of a Minisign public-key file
  uint64_t maxReleaseBytes = kMaxReleaseBytes;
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
