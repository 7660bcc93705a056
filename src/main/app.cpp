#include "main/app.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string_view>
#include <variant>

#include "bridge/bridge.h"
#include "core/app_config.h"
#include "core/task_pool.h"
#include "core/text.h"
#include "core/user_dirs.h"
#include "logging/log.h"
#include "main/commands.h"
#include "main/log_level.h"
#include "discovery/mdns_browse.h"
#include "main/port_probe.h"
#include "main/shell_windows.h"
#include "services/history.h"
#include "services/services.h"
#include "shell/shell.h"
#include "shell/webkit_bridge_transport.h"
#include "uiserver/embedded.h"
#include "uiserver/ui_server.h"
#include "updater/install.h"
#include "updater/updater.h"

namespace hm {

namespace {

void checkFromMenu(shell::Shell& sh, const updater::Config& config) {
  std::variant<updater::Candidate, std::string> checked;
  try {
    checked = updater::check(config);
  } catch (const std::exception& e) {
    checked = std::string(e.what());
  }
  if (const auto* why = std::get_if<std::string>(&checked)) {
    log::warn("updater", "Could not check for updates: {}", *why);
    sh.showError("Could not check for updates: " + *why, "");
    return;
  }
  if (!std::get<updater::Candidate>(checked).shouldUpdate) {
    log::info("updater", "asked from the menu: {} is up to date", config.productName);
    sh.showInfo("You have the latest version", config.productName + " " + config.currentVersion + " is the newest version.");
    return;
  }
  // The offer, and on Yes the download and install, as at start-up.
  updater::checkAndPrompt(config);
}

}  // namespace

int runApplication() {
  // An update that a killed process left half done is undone before anything
  // of the bundle is used; the log lines follow once logging exists.
  const auto exe = updater::runningExecutableDir();
  updater::Restored restored = updater::restoreInterruptedInstall(updater::bundlePathFor(exe));
  if (restored.bundleReplaced) {
    // This process is the interrupted version: the restored one runs
    // instead, from a clean start, and logs what was done.
    std::string lines;
    for (const auto& line : restored.log) lines += line + "\n";
    setenv("HM_UPDATE_RESTORED", lines.c_str(), 1);
    const auto why = shell::replaceProcess(shell::installedExecutable(exe));
    restored.log.push_back("cannot start the restored version: " + why);
  } else if (const char* earlier = std::getenv("HM_UPDATE_RESTORED")) {
    for (std::string_view rest = earlier; !rest.empty();) {
      const auto nl = rest.find('\n');
      restored.log.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    unsetenv("HM_UPDATE_RESTORED");
  }

  // The log level first; its line is written before logging exists.
  const ParsedLogLevel level = parseLogLevel(readLogLevelVariable());
  std::fputs(level.line.c_str(), stdout);
  std::fflush(stdout);

  // The UI server's port, bound on every loopback address and kept bound
  // from here on: no other program can serve the app's origin.
  auto listeners = reserveUiPort();
  if (!listeners) {
    std::fputs("failed to find unused port\n", stderr);
    return 1;
  }
  const std::uint16_t port = listeners->port();

  // The compiled-in configuration and the application origin.
  const AppConfig& config = appConfig();
  if (!SemVer::parse(config.product.version)) {
    std::cerr << "invalid product version " << config.product.version << "\n";
    return 1;
  }
  const std::string origin = "http://localhost:" + std::to_string(port) + "/";

  try {
    std::unique_ptr<shell::Shell> shell = shell::createShell();

    // The bridge rides on every web view the shell creates; only the
    // application origin may call it.
    auto bridge = bridge::Bridge::create(shell::createWebKitBridgeTransport(*shell));
    bridge->setOrigin(origin);
    // Kept as long as the shell: services may still run while the process exits.
    auto windows = std::make_unique<ShellWindows>(*shell);
    auto host = std::make_shared<services::HostContext>();
    host->windows = windows.get();
    host->resourceDir = user_dirs::resourceDir();
    // The UI reads its firmware below the resource folder, which may sit
    // under a hidden folder (a per-user install into ~/.local): allowed by
    // name, whatever "**" admits.
    host->fsScope.allowFolder(host->resourceDir / "resources");
    if (auto configDir = user_dirs::configDir(config.bundleId)) host->configDir = *configDir;
    host->appName = config.product.name;
    host->appVersion = config.product.version;
    services::registerHostServices(*bridge, host);
    // The device view's news reaches the page of its window as events.
    shell->setDeviceViewListener([weak = std::weak_ptr<bridge::Bridge>(bridge)](
                                     const std::string& label, const shell::Shell::DeviceViewNews& news) {
      auto b = weak.lock();
      if (!b) return;
      if (news.what == "loaded") b->emitFrom(label, "device-view://loaded", {{"url", news.url}});
      else b->emitFrom(label, "device-view://focus-out", {{"forward", news.forward}});
    });

    // Then, in order: logging, the UI server, upload, persisted scope.
    auto logDir = user_dirs::logDir(config.bundleId);
    if (!logDir) throw std::runtime_error("cannot determine the home folder for the log folder");
    log::Settings ls;
    ls.filter = level.level;
    ls.productName = config.product.name;
    ls.logDir = *logDir;
    ls.emitAll = [weak = std::weak_ptr<bridge::Bridge>(bridge)](const std::string& event,
                                                               const nlohmann::ordered_json& payload) {
      if (auto b = weak.lock()) b->emitAll(event, payload);
    };
    log::install(ls);
    for (const auto& line : restored.log) log::warn("updater", "{}", line);
    services::registerLogPlugin(*bridge);
    // Discovery starts now, so that devices are known by the time the page
    // asks; the page's mdns_browse call takes this browse over. It browses on
    // the interfaces the page chose last time.
    mdnsInterfacesAtStart(services::readSettings(host->configDir));
    mdnsStartEarly();

    uiserver::UiServer& server = uiserver::startEmbeddedUiServer(std::move(*listeners));

    services::registerUploadPlugin(*bridge, host);
    auto dataDir = user_dirs::dataDir(config.bundleId);
    if (!dataDir) throw std::runtime_error("cannot determine the home folder for the data folder");
    services::registerPersistedScopePlugin(*bridge, host, *dataDir);
    // The update history beside the log, in the per-user state folder.
    services::registerHistoryService(*bridge, host, *logDir / services::kHistoryFile);

    // The program's own commands.
    bridge->setOwnCommandHandler(&handleOwnCommand);

    // The window opens only on a server that serves: whatever else answered
    // on that port would get the bridge.
    if (server.waitUntilSettled(std::chrono::seconds(30)) != uiserver::UiServer::State::Serving) {
      const std::string reason = server.detail().empty() ? "it did not start in time" : server.detail();
      log::error("app", "Unable to spawn server: {}", reason);
      shell->showError(config.product.name + " cannot start",
                       "The server for the application's interface could not be started (" + reason +
                           "). The application will now close.");
      return 1;
    }
    // Says which of several running copies is which, in the log and to support.
    log::info("app", "UI served at {}", origin);

    shell->installStandardMenu(config.product.name);
    shell->createWindow(config.mainWindow, origin);

    // Last, the background self-update check.
    updater::Config update = updater::productionConfig(config);
    update.askYesNo = [sh = shell.get()](const std::string& t, const std::string& m) { return sh->askYesNo(t, m); };
    // The installed executable by its path: the running file is gone with
    // the previous version.
    update.restart = [sh = shell.get(), again = shell::installedExecutable(exe)]() -> std::string {
      if (auto why = shell::startNewInstance(again); !why.empty()) return why;
      sh->runOnMain([] { std::exit(0); });
      return {};
    };
    update.emitAll = [weak = std::weak_ptr<bridge::Bridge>(bridge)](const std::string& event,
                                                                   const updater::Json& payload) {
      if (auto b = weak.lock()) b->emitAll(event, payload);
    };
    // A page may ask for another check; each request starts one.
    update.subscribeCheckRequests = [weak = std::weak_ptr<bridge::Bridge>(bridge)](std::function<void()> check) {
      if (auto b = weak.lock()) b->listenNative(updater::kCheckRequestEvent, [check](const auto&) { check(); });
    };
    // Help > Check for Updates…: the same check, and its outcome said in
    // a dialog whatever it is (the check at start-up stays quiet).
    // Help > User Guide: the guide shipped with the app, in the desktop's viewer.
    shell->addMenuItem("_Help", "_User Guide", [sh = shell.get(), guide = host->resourceDir / "resources" / "help" /
                                                                             "user-guide.html"] {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(guide, ec)) {
        log::warn("app", "the user guide is missing: {}", guide.string());
        sh->showError("The user guide is missing", guide.string());
        return;
      }
      if (auto why = sh->openExternal("file://" + text::percentEncodePath(guide.string())); !why.empty())
        sh->showError("Cannot open the user guide", why);
    });
    auto menuCheck = std::make_shared<const updater::Config>(update);
    shell->addMenuItem("_Help", "_Check for Updates…", [sh = shell.get(), menuCheck] {
      spawn([sh, menuCheck] { checkFromMenu(*sh, *menuCheck); });
    });
    // Help > Open Log Folder: the log and the update history, in the file manager.
    shell->addMenuItem("_Help", "Open _Log Folder", [sh = shell.get(), uri = services::folderUri(*logDir)] {
      spawn([sh, uri] { (void)sh->openExternal(uri); });
    });
    // What a technician hands to support. The devices live in the page, so each
    // menu item asks the page: it saves the device list itself, and answers the
    // diagnostics request with hm:diagnostics|save and its devices.
    services::registerDiagnosticsService(*bridge, host, *logDir);
    const auto askPage = [weak = std::weak_ptr<bridge::Bridge>(bridge)](std::string event) {
      return [weak, event = std::move(event)] {
        if (auto b = weak.lock()) b->emitAll(event, nullptr);
      };
    };
    shell->addMenuItem("_File", "_Export Device List…", askPage("menu://export-device-list"));
    shell->addMenuItem("_Help", "Save _Diagnostics…", askPage("menu://save-diagnostics"));
    // View > Rescan: the page holds the browse and the added addresses.
    shell->addMenuItem("_View", "_Rescan", askPage("menu://rescan"));
    updater::start(std::move(update));
    // Quitting while an install runs waits for it, so the bundle is never
    // left half replaced.
    shell->setQuitGuard([sh = shell.get(), host](std::function<void(bool)> decide) {
      // Device uploads cut off halfway can leave a device without working firmware.
      const int running = host->runningUpdates.load();
      const int restarting = host->restartingUpdates.load();
      if (running > 0 || restarting > 0) {
        std::string question;
        if (running > 0)
          question = "Updates are still running on " + std::to_string(running) + (running == 1 ? " device" : " devices");
        if (restarting > 0)
          question += (running > 0 ? ", and " : "") + std::to_string(restarting) +
                      (restarting == 1 ? " device is still restarting after its update"
                                       : " devices are still restarting after their update");
        question += ". Quit anyway?";
        const std::string detail = running > 0
                                       ? "Quitting stops them; a device may be left with incomplete firmware."
                                       : "Their outcome is checked when the app next sees them.";
        if (!sh->askYesNo(question, detail)) {
          log::info("app", "quit cancelled: updates are still running on {} devices, {} restarting", running, restarting);
          return decide(false);
        }
        log::info("app", "quitting while updates are still running on {} devices, {} restarting", running, restarting);
      }
      if (!updater::installRunning()) return decide(true);
      log::info("updater", "quit requested during an install: waiting for it to finish");
      sh->showWhile("Finishing the update…", [] { updater::waitForInstalls(); }, [decide] { decide(true); });
    });

    // The event loop, until the last window closes.
    const int status = shell->run();
    // No page is left to serve, and the HTTP library's own data goes at exit:
    // a request still being parsed then would crash the process.
    server.stop();
    // Pool tasks (an update dialog, a browse, a service call) may still hold
    // the shell while the process exits: keep it alive until then.
    (void)windows.release();
    (void)shell.release();
    return status;
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace hm
