#pragma once
// The built-in host services and the host plugins.
#include <filesystem>
#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "services/context.h"

namespace hm::services {
using namespace hm::bridge;

// A service's handler with the context it works in.
using ServiceHandler = std::function<Answer(const std::string& op, const Call& call, Bridge& bridge, HostContext& host)>;
inline Bridge::Handler withContext(std::shared_ptr<HostContext> host, ServiceHandler handler) {
  return [host = std::move(host), handler = std::move(handler)](const std::string& op, const Call& call, Bridge& b) {
    return handler(op, call, b, *host);
  };
}

// Registers path, fs, app, window, dialog, shell, device_view, settings, http and ws on
// the bridge ("hm:<service>|<op>"), each from a file of its own.
void registerHostServices(Bridge& bridge, std::shared_ptr<HostContext> host);

// hm:settings|get / set: the page's settings in settings.json in the config
// folder (refused when HostContext::configDir is empty).
void registerSettingsService(Bridge& bridge, std::shared_ptr<HostContext> host);
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr size_t kMaxSettingBytes = 16 * 1024;
// Every kept setting, read as the service reads them ({} when none), for the
// host's own use at start before the page runs.
Json readSettings(const std::filesystem::path& configDir);

// Plugins, "plugin:<name>|<command>".
void registerLogPlugin(Bridge& bridge);
void registerUploadPlugin(Bridge& bridge, std::shared_ptr<HostContext> host);
// Denies the scope file in dataDir, re-applies and rewrites it when present,
// and would rewrite it on a later change of the file-system scope (nothing
// changes the scope once the app runs).
void registerPersistedScopePlugin(Bridge& bridge, std::shared_ptr<HostContext> host,
                                  const std::filesystem::path& dataDir);

// hm:diagnostics|save {devices}: asks where, then writes one .tar.gz of the
// logs in logDir, the update history there as CSV, the app's version, the
// page's devices and the network interfaces.
void registerDiagnosticsService(Bridge& bridge, std::shared_ptr<HostContext> host,
                                const std::filesystem::path& logDir);

// The address unchanged when the desktop's browser may open it (http:, an
// authority without user name or password); otherwise a CallError.
std::string checkedBrowserUrl(const std::string& url);

// Exposed for tests.
std::string joinPaths(const std::vector<std::string>& segments);
inline constexpr const char* kDotDotRefusal = "cannot traverse directory, rewrite the path without the use of `../`";
inline constexpr const char* kWebviewNotFound = "webview not found: invalid label or it was closed";
inline constexpr const char* kPersistedScopeFile = ".persisted-scope";

// Path checks shared by the file services and the upload plugin: refuses ".."
// components, joins a base folder, applies the scope; answers the resolved path.
std::filesystem::path checkedPath(HostContext& host, const std::string& path, const std::filesystem::path* base);
// "url not allowed on the configured scope: <url>" unless admitted; answers the normalised URL.
std::string checkedUrl(HostContext& host, const std::string& url);
// Opens a regular file for reading; refuses anything else (a device, a FIFO,
// a folder) with a clear error. The caller closes the descriptor.
int openRegularFile(const std::filesystem::path& p);
// A request body named by a file path: checked as read_file checks it, and
// read once for all requests in flight that send the same unchanged file.
std::shared_ptr<const std::string> sharedFileBytes(HostContext& host, const std::string& path);
// "path: <path>: <os text>"
std::string osFailure(const std::filesystem::path& p, int err);

}  // namespace hm::services
