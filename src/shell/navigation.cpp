// What a main frame may show, and downloads, which always ask where to save.
#include "logging/log.h"
#include "shell/gtk_shell.h"

namespace hm::shell::gtk {

gboolean decideMainFrame(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, const char* where,
                         const std::function<bool(const char*)>& keep) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* r = action ? webkit_navigation_action_get_request(action) : nullptr;
    log::debug("shell", "refused a new window for {}", r ? webkit_uri_request_get_uri(r) : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A framed device page navigates as it likes.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
  if (keep(uri)) return FALSE;
  log::debug("shell", "refused to show {} in {}", uri ? uri : "", where);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

namespace {

bool onOwnOrigin(const Window& w, const char* uri) { return !w.origin.empty() && originOf(uri) == w.origin; }

// The main frame shows only its window's origin.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const auto* w = static_cast<const Window*>(data);
  return decideMainFrame(decision, type, "the main frame", [w](const char* uri) { return onOwnOrigin(*w, uri); });
}

// A refused page leaves the app's page as it was: no error page over it.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  const auto* w = static_cast<const Window*>(data);
  return !w->origin.empty() && !onOwnOrigin(*w, uri);
}

// Nothing is written without the user's answer; a cancel cancels.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* from = webkit_uri_request_get_uri(webkit_download_get_request(download));
  // A page that starts downloads in a loop gets one question at a time, and
  // none while the app is closing.
  if (shell->saveDialogOpen() || shell->closing()) {
    log::warn("shell", "download of {} refused: {}", from ? from : "",
              shell->closing() ? "the application is closing" : "a save dialog is already open");
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string name = suggested ? suggested : "";
  // Only the last component of whatever the page suggests.
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") name.clear();
  const auto path = shell->askSavePath(name);
  if (!path) {
    log::info("shell", "download of {} cancelled", from ? from : "");
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* dest = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (!dest) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The dialog has asked before replacing a file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, dest);
  log::info("shell", "downloading {} to {}", from ? from : "", *path);
  g_free(dest);
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer shell) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), shell);
}

}  // namespace

void keepOnOrigin(Window& w) {
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(onDecidePolicy), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(onLoadFailed), &w);
}

// Without a handler, a download started by any frame (a device page
// included) is saved without asking.
void askBeforeDownloads(WebKitWebContext* context, GtkShell& shell) {
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), &shell);
}

}  // namespace hm::shell::gtk
