#include "updater/updater.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

#include "core/task_pool.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/minisign.h"

namespace hm::updater {
namespace fs = std::filesystem;
namespace {

// Two tasks may both be told Yes; the bundle is replaced by one at a time.
std::mutex& installMutex() {
  static std::mutex m;
  return m;
}

struct InstallState {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};
InstallState& installState() {
  static InstallState s;
  return s;
}

// Marks an install as running for the quit guard.
struct InstallRunning {
  InstallRunning() {
    std::lock_guard lock(installState().mutex);
    ++installState().running;
  }
  ~InstallRunning() {
    {
      std::lock_guard lock(installState().mutex);
      --installState().running;
    }
    installState().idle.notify_all();
  }
};

void emit(const Config& c, const std::string& event, const Json& payload) {
  if (c.emitAll) c.emitAll(event, payload);
}

Outcome sendStatus(const Config& c, const std::string& status, const std::string& error = {}) {
  emit(c, kStatusEvent, Json{{"status", status}, {"error", error.empty() ? Json(nullptr) : Json(error)}});
  return {status, error};
}

// A GET of the release server: its status and, for a 2xx answer, its body;
// the failure text when no answer came.
struct Fetched {
  std::optional<std::string> error;
  long status = 0;
  std::string body;
  bool tooLarge = false;  // the answer (announced or read) passed maxBytes
};

// The answer is read up to maxBytes and no further: an endless one fails there.
Fetched fetch(const Config& c, const std::string& url, const char* accept, long maxRedirects, uint64_t maxBytes,
              const std::string& userAgent = {},
              std::function<void(size_t, std::optional<uint64_t>)> onChunk = {}) {
  net::HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", accept}};
  req.maxRedirects = maxRedirects;
  req.caFile = c.caFile;
  req.stallSeconds = uint32_t(c.stallSeconds);
  req.maxResponseBytes = maxBytes;
  req.bodyOnlyOnSuccess = true;
  req.onChunk = std::move(onChunk);
  req.userAgent = userAgent;
  try {
    net::HttpResponse res = net::perform(req);
    return {std::nullopt, res.status, std::move(res.body)};
  } catch (const net::HttpError& e) {
    using Kind = net::HttpError::Kind;
    if (e.kind == Kind::Stalled) return {"no data moved for " + std::to_string(c.stallSeconds) + " seconds", 0, {}};
    if (e.kind == Kind::TooLarge) return {e.what(), 0, {}, true};
    if (e.kind == Kind::RefusedScheme && url.rfind("https://", 0) == 0)
      return {"refused a redirect from https to another scheme (" + std::string(e.what()) + ")", 0, {}};
    return {e.what(), 0, {}};
  }
}

Outcome fail(const Config& c, const std::string& error) {
  log::warn("updater", "update failed: {}", error);
  return sendStatus(c, "ERROR", error);
}

std::string firstDialogMessage(const Config& c, const Candidate& cand) {
  return c.productName + " " + cand.version + " is now available -- you have " + cand.currentVersion +
         ".\n\nWould you like to install it now?\n\nRelease Notes:\n" + cand.notes;
}

std::string mebibytes(uint64_t bytes) {
  const uint64_t mib = bytes >> 20;
  return (mib << 20) == bytes ? std::to_string(mib) + " MiB" : std::to_string(bytes) + " bytes";
}

// The mount point that holds path (the folder itself when that cannot be told).
std::string diskOf(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::canonical(folder, ec);
  if (ec) return folder.string();
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return p.string();
  while (p.has_relative_path()) {
    struct stat up;
    if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    p = p.parent_path();
  }
  return p.string();
}

// How much of a release may be downloaded: the size cap, or less when the
// disk the bundle is replaced on would keep less than its margin free.
struct DownloadLimit {
  uint64_t bytes = 0;
  std::string refusal;  // the failure text of a release past `bytes`
};

std::variant<DownloadLimit, std::string> downloadLimit(const Config& c, const fs::path& bundle) {
  // The new version is extracted beside the bundle.
  const fs::path beside = bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path();
  struct statvfs v;
  if (::statvfs(beside.c_str(), &v) != 0)
    return "cannot tell the free space beside the application at " + beside.string() + ": " + std::strerror(errno);
  const uint64_t free = uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
  const uint64_t room = free > kMinFreeBytesAfterRelease ? free - kMinFreeBytesAfterRelease : 0;
  if (room >= c.maxReleaseBytes)
    return DownloadLimit{c.maxReleaseBytes, "the release is larger than " + mebibytes(c.maxReleaseBytes)};
  const std::string refusal = "the release is larger than the free space on " + diskOf(beside) + " (" +
                              std::to_string(free >> 20) + " MiB free, " + mebibytes(kMinFreeBytesAfterRelease) +
                              " must stay free)";
  if (room == 0) return refusal;  // whatever its size: not even asked for
  return DownloadLimit{room, refusal};
}

// Download, verify and install; nullopt on success, else the failure text.
std::optional<std::string> downloadAndInstall(const Config& c, const Candidate& cand) {
  auto limit = downloadLimit(c, cand.bundlePath);
  if (auto* why = std::get_if<std::string>(&limit)) return *why;
  const DownloadLimit& max = std::get<DownloadLimit>(limit);
  log::info("updater", "downloading {} (at most {} bytes)", cand.downloadUrl, max.bytes);
  // Progress at most ten times a second; each event counts the bytes since
  // the one before, and the last one goes out when the body is complete.
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastEvent{};
  uint64_t unreported = 0;
  std::optional<uint64_t> announced;
  auto report = [&] {
    emit(c, kProgressEvent,
         Json{{"chunkLength", unreported}, {"contentLength", announced ? Json(*announced) : Json(nullptr)}});
    unreported = 0;
  };
  Fetched res = fetch(c, cand.downloadUrl, "application/octet-stream", 5, max.bytes, kUserAgent,
                      [&](size_t chunk, std::optional<uint64_t> total) {
    unreported += chunk;
    announced = total;
    const auto now = Clock::now();
    if (now - lastEvent < std::chrono::milliseconds(100)) return;
    lastEvent = now;
    report();
  });
  if (res.tooLarge) return max.refusal;
  if (res.error) return "Network error: " + *res.error;
  if (res.status < 200 || res.status > 299)
    return "Network error: Download request failed with status: " + net::statusText(res.status);
  if (unreported > 0) report();
  sendStatus(c, "DOWNLOADED");

  // Nothing on disk changes before the signature is known to be good.
  std::string comment;
  if (auto why = verifyMinisign(c.publicKey, cand.signature, res.body, &comment)) return why;
  // The signature covers the trusted comment: it, not the manifest, says
  // which release these bytes are. An older release offered under a new
  // version, or one built for another target, is refused.
  const std::string expected = expectedTrustedComment(c, cand.version);
  if (comment != expected)
    return "Verify signature error: the signed release is \"" + comment + "\", not \"" + expected + "\"";

  InstallRunning running;
  std::lock_guard lock(installMutex());
  log::info("updater", "installing {} at {}", cand.version, cand.bundlePath.string());
  return installBundle(res.body, cand.bundlePath, c.installHooks);
}

}  // namespace

std::string buildTarget() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::string buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

Config productionConfig(const AppConfig& app) {
  Config c;
  c.active = app.updater.active;
  c.dialog = app.updater.dialog;
  c.productName = app.product.name;
  c.currentVersion = app.product.version;
  c.endpoints = app.updater.endpoints;
  c.publicKey = app.updater.publicKey;
  c.target = buildTarget();
  c.arch = buildArch();
  c.maxReleaseBytes = app.updater.maxReleaseBytes;
  return c;
}

std::variant<Candidate, std::string> check(const Config& c) {
  const auto current = SemVer::parse(c.currentVersion);
  if (!current) return "the current version " + c.currentVersion + " is not a SemVer version";
  const std::string platformKey = c.target + "-" + c.arch;

  for (const auto& endpoint : c.endpoints) {
    const std::string url = fillEndpoint(endpoint, c.target, c.arch, c.currentVersion);
    log::debug("updater", "checking {}", url);
    Fetched res = fetch(c, url, "application/json", 10, kMaxReleaseManifestBytes);
    if (res.error) {
      if (res.tooLarge) log::warn("updater", "the update check's answer was not read to its end: {}", *res.error);
      else log::debug("updater", "check request failed: {}", *res.error);
      continue;
    }
    if (res.status < 200 || res.status > 299) {
      log::debug("updater", "check request answered {}", net::statusText(res.status));
      continue;
    }
    Candidate cand;
    cand.currentVersion = current->str();
    cand.bundlePath = c.bundlePath.empty() ? bundlePathFor(runningExecutableDir()) : c.bundlePath;
    if (res.status == 204) {
      cand.version = cand.currentVersion;
      return cand;
    }
    auto parsed = parseManifest(res.body, platformKey);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    auto& m = std::get<ReleaseManifest>(parsed);
    cand.version = m.version.str();
    cand.notes = m.notes;
    cand.downloadUrl = m.url;
    cand.signature = m.signature;
    // Only a newer version; the signature must then name that version, so
    // an old release cannot come back under a new number.
    cand.shouldUpdate = compareVersions(m.version, *current) > 0;
    return cand;
  }
  return std::string("Could not fetch a valid release JSON from the remote");
}

std::string expectedTrustedComment(const Config& c, const std::string& version) {
  return std::string(kReleaseName) + " " + version + " " + c.target + "-" + c.arch;
}

bool installRunning() {
  std::lock_guard lock(installState().mutex);
  return installState().running > 0;
}

void waitForInstalls() {
  std::unique_lock lock(installState().mutex);
  installState().idle.wait(lock, [] { return installState().running == 0; });
}

Outcome checkAndPrompt(const Config& c) {
  auto checked = check(c);
  if (auto* error = std::get_if<std::string>(&checked)) return fail(c, *error);
  const Candidate& cand = std::get<Candidate>(checked);
  if (!cand.shouldUpdate) {
    log::info("updater", "{} is up to date", c.productName);
    return sendStatus(c, "UPTODATE");
  }

  log::info("updater", "version {} is available", cand.version);
  const std::string title = "A new version of " + c.productName + " is available! ";
  if (!c.askYesNo || !c.askYesNo(title, firstDialogMessage(c, cand))) {
    log::info("updater", "update to {} declined", cand.version);
    return {};
  }
  std::optional<std::string> why;
  try {
    why = downloadAndInstall(c, cand);
  } catch (const std::exception& e) {
    // Nothing may end the task silently after "DOWNLOADED".
    why = std::string("the update could not be installed: ") + e.what();
  }
  if (why) return fail(c, *why);
  log::info("updater", "installed {}", cand.version);
  Outcome done = sendStatus(c, "DONE");

  if (c.askYesNo("Ready to Restart",
                 "The installation was successful, do you want to restart the application now?") &&
      c.restart) {
    // Empty when the new process runs and this one is ending.
    const std::string why = c.restart();
    if (!why.empty()) {
      std::ostream& err = c.errorStream ? *c.errorStream : std::cerr;
      err << "application failed to start: " << why << std::endl;
      log::error("updater", "application failed to start: {}", why);
    }
  }
  return done;
}

void start(Config config) {
  if (!config.active || !config.dialog) return;
  auto shared = std::make_shared<const Config>(std::move(config));
  auto task = [shared] {
    spawn([shared] {
      try {
        checkAndPrompt(*shared);
      } catch (const std::exception& e) {
        fail(*shared, std::string("the update check failed: ") + e.what());
      }
    });
  };
  task();
  if (shared->subscribeCheckRequests) shared->subscribeCheckRequests(task);
}

}  // namespace hm::updater
