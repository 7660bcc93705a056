#pragma once
// Self-update: once per start (and on each check request) ask the release
// server for a newer version, ask the user, download, verify the Minisign
// signature, replace the bundle and offer a restart. Everything it depends on
// is injected, so tests run it against a local server and a scratch bundle.
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_config.h"
#include "updater/install.h"

namespace hm::updater {

// Event payloads keep their members in order, as the bridge sends them.
using Json = nlohmann::ordered_json;

// Event names sent to every window.
inline constexpr const char* kStatusEvent = "updater://status";
inline constexpr const char* kProgressEvent = "updater://download-progress";
// Event a page may send to ask for another check.
inline constexpr const char* kCheckRequestEvent = "updater://check";

// The User-Agent of the download request.
inline constexpr const char* kUserAgent = "heliomark-control-center-updater/1";
// A release's signature carries the trusted comment
// "<kReleaseName> <version> <target>-<arch>", which must name exactly what
// the manifest offers to this build.
inline constexpr const char* kReleaseName = "heliomark-control-center";

struct Config {
  bool active = true;
  bool dialog = true;
  std::string productName;
  std::string currentVersion;           // SemVer text
  std::vector<std::string> endpoints;   // percent-encoded templates, tried in order
  std::string publicKey;                // Base64 of a Minisign public-key file
  std::string caFile;                   // trust anchors for HTTPS; the system's store when empty
  std::string target;                   // "linux", "darwin", ...
  std::string arch;                     // "x86_64", ...
  std::filesystem::path bundlePath;     // derived from the running executable when empty
  long stallSeconds = 60;               // a request that moves nothing for this long fails
  uint64_t maxReleaseBytes = kMaxReleaseBytes;  // the largest download (see app_config.h)
  InstallHooks installHooks;            // test points; empty in the application

  // Yes/No question over the main window; blocks until answered.
  std::function<bool(const std::string& title, const std::string& message)> askYesNo;
  // Starts the executable again and has this process end with status 0
  // (returns empty), or returns why the new process could not be started.
  std::function<std::string()> restart;
  // Sends an event to every window.
  std::function<void(const std::string& event, const Json& payload)> emitAll;
  // Registers a callback run on each check request; may be empty.
  std::function<void(std::function<void()>)> subscribeCheckRequests;
  std::ostream* errorStream = nullptr;  // standard error when null
};

// The target and architecture this program is built for.
std::string buildTarget();
std::string buildArch();

// The production configuration from the compiled-in settings.
Config productionConfig(const AppConfig& app);

// The result of a check.
struct Candidate {
  std::string version;         // offered, normalised
  std::string currentVersion;
  std::string notes;
  std::string downloadUrl;
  std::string signature;
  std::filesystem::path bundlePath;
  bool shouldUpdate = false;
};

// Outcome of one check-and-prompt run (the last status sent, for callers
// and tests): "UPTODATE", "DONE", "ERROR", or "" when the user said No.
struct Outcome {
  std::string status;
  std::string error;
};

// One check against the endpoints; the candidate or the failure text.
std::variant<Candidate, std::string> check(const Config& config);

// The trusted comment a release for this version and build must carry.
std::string expectedTrustedComment(const Config& config, const std::string& version);

// The whole task: check, ask, download, verify, install, ask to restart.
// Blocks; sends the status notifications as it goes.
Outcome checkAndPrompt(const Config& config);

// Whether an install (extraction and exchange) is running now, and a wait
// until none is: the application holds a quit until then.
bool installRunning();
void waitForInstalls();

// Starts one check-and-prompt task on the task pool when active and in
// dialog mode, and one more on each check request.
void start(Config config);

}  // namespace hm::updater
