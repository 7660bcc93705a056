// WebKitWebDriver driving the app's main window (test build only).
#ifdef HM_AUTOMATION
#include "shell/gtk_shell.h"

namespace hm::shell::gtk {

namespace {

struct Automation {
  GtkShell* shell;
  bool handedOut = false;  // the driver gets the main view once
};

// The driver's first window is our main view; it gets no second one.
WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer data) {
  auto* a = static_cast<Automation*>(data);
  Window* w = a->shell->mainWindow();
  if (!w || a->handedOut) return nullptr;
  a->handedOut = true;
  return w->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_get_prgname());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), data);
}

}  // namespace

void allowAutomation(WebKitWebContext* context, GtkShell& shell) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context, which lives as long as the process.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(onAutomationStarted), new Automation{&shell},
                        [](gpointer p, GClosure*) { delete static_cast<Automation*>(p); }, GConnectFlags(0));
}

}  // namespace hm::shell::gtk
#endif
