// Start-up frees much of what it allocated (the toolkit's and WebKit's
// set-up, the UI server's first answers, the bridge's first messages): once
// the first page has loaded and settled, the freed heap goes back to the
// system instead of staying with the process while it idles.
#include <malloc.h>

#include "shell/gtk_shell.h"

namespace hm::shell::gtk {

namespace {

void onFirstLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&onFirstLoadChanged), nullptr);
  g_timeout_add_seconds(1, +[](gpointer) -> gboolean {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace

void trimHeapAfterFirstLoad(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(onFirstLoadChanged), nullptr);
}

}  // namespace hm::shell::gtk
