// The device page's own view over a window's page, one per window.
#include <algorithm>
#include <cmath>

#include "logging/log.h"
#include "shell/gtk_shell.h"

namespace hm::shell::gtk {

namespace {

constexpr const char* kSelfKey = "hm-device-view";

// For an attribute of the frame page: GLib escapes & < > ' and ".
std::string htmlEscaped(const std::string& in) {
  gchar* e = g_markup_escape_text(in.c_str(), gssize(in.size()));
  std::string out(e);
  g_free(e);
  return out;
}

gboolean onDeviceFocusIn(GtkWidget*, GdkEvent*, gpointer hadFocus) {
  *static_cast<bool*>(hadFocus) = true;
  return FALSE;
}

gboolean onPageFocusIn(GtkWidget*, GdkEvent*, gpointer hadFocus) {
  *static_cast<bool*>(hadFocus) = false;
  return FALSE;
}

}  // namespace

// Device pages get a context of their own: their own web processes (a page
// that spins cannot stall the app's), no bridge, no extension, and nothing
// stored on disk. Made on first use, not at start: it starts its network
// process at once, and a process started while start-up looks up the session
// bus inherits the pipes of the bus helper being spawned; the lookup, holding
// GLib's bus lock, then waits on them for good and the window is never made.
WebKitWebContext* GtkShell::deviceContext() {
  if (!deviceContext_) {
    deviceContext_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(deviceContext_, TRUE);
    askBeforeDownloads(deviceContext_, *this);
  }
  return deviceContext_;
}

DeviceView::DeviceView(Window& window, WebKitWebContext* context) : window_(window) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* dev = GTK_WIDGET(view_);
  gtk_widget_set_halign(dev, GTK_ALIGN_START);
  gtk_widget_set_valign(dev, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(dev, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&DeviceView::onDecidePolicy), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&DeviceView::onLoadChanged), this);
  // A device page gets no print dialog: one that prints in a loop would
  // keep a modal dialog up for good.
  g_signal_connect(view_, "print", G_CALLBACK(&DeviceView::onPrint), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(&DeviceView::onResourceLoadStarted), this);
  // A resource's signals may come after this object is gone; they find it
  // through the view, which forgets it in the destructor.
  g_object_set_data(G_OBJECT(view_), kSelfKey, this);
  // Which of the two views had the keyboard last.
  g_signal_connect(view_, "focus-in-event", G_CALLBACK(onDeviceFocusIn), &hadFocus_);
  g_signal_connect(window_.view, "focus-in-event", G_CALLBACK(onPageFocusIn), &hadFocus_);
  gtk_overlay_add_overlay(GTK_OVERLAY(window_.overlay), dev);
}

// The view itself goes with the window's widgets.
DeviceView::~DeviceView() {
  g_object_set_data(G_OBJECT(view_), kSelfKey, nullptr);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(view_, &hadFocus_);
  g_signal_handlers_disconnect_by_data(window_.view, &hadFocus_);
}

void DeviceView::show(const Shell::DevicePlace& p) {
  const double zoom = webkit_web_view_get_zoom_level(window_.view);
  GtkWidget* dev = GTK_WIDGET(view_);
  gtk_widget_set_margin_start(dev, std::max(0, int(std::lround(p.x * zoom))));
  gtk_widget_set_margin_top(dev, std::max(0, int(std::lround(p.y * zoom))));
  gtk_widget_set_size_request(dev, std::max(1, int(std::lround(p.width * zoom))),
                              std::max(1, int(std::lround(p.height * zoom))));
  webkit_web_view_set_zoom_level(view_, zoom);
  if (AtkObject* a = gtk_widget_get_accessible(dev)) atk_object_set_name(a, p.title.c_str());
  if (p.url != url_ || p.reload) {
    url_ = p.url;
    load_ = Load::Unseen;
    webkit_web_view_load_html(view_, frameHtml(p.url, p.title).c_str(), nullptr);
  }
  if (!p.covered) {
    gtk_widget_show(dev);
  } else if (gtk_widget_get_visible(dev)) {
    const bool focused = gtk_widget_has_focus(dev);
    gtk_widget_hide(dev);
    if (focused) gtk_widget_grab_focus(GTK_WIDGET(window_.view));
  }
}

// Unloaded, not only hidden: a page out of sight runs no scripts.
void DeviceView::hide() {
  const bool focused = gtk_widget_has_focus(GTK_WIDGET(view_));
  gtk_widget_hide(GTK_WIDGET(view_));
  if (!url_.empty()) webkit_web_view_load_uri(view_, "about:blank");
  url_.clear();
  if (focused) gtk_widget_grab_focus(GTK_WIDGET(window_.view));
}

bool DeviceView::focus(bool forward) {
  GtkWidget* dev = GTK_WIDGET(view_);
  if (!gtk_widget_get_visible(dev)) return false;
  if (!gtk_widget_child_focus(dev, forward ? GTK_DIR_TAB_FORWARD : GTK_DIR_TAB_BACKWARD)) gtk_widget_grab_focus(dev);
  return true;
}

// The device page stays a framed page, as it was inside the app's page:
// the same sandbox, no way to the top document or to navigate it, and the
// wrapper's load ends only when the device page has loaded.
std::string DeviceView::frameHtml(const std::string& url, const std::string& title) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
         "html,body,iframe{margin:0;border:0;padding:0;width:100%;height:100%;display:block;overflow:hidden}"
         "</style></head><body><iframe title=\"" + htmlEscaped(title) + "\" src=\"" + htmlEscaped(url) +
         "\" sandbox=\"allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads\">"
         "</iframe></body></html>";
}

// The device view's main frame shows only the frame around the device
// page (nothing dropped on it, no other address), and no page opens a window.
gboolean DeviceView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  return decideMainFrame(decision, type, "the device view",
                         [](const char* uri) { return uri && g_str_equal(uri, "about:blank"); });
}

gboolean DeviceView::onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
  auto* self = static_cast<DeviceView*>(data);
  if (!self->printRefused_) {
    self->printRefused_ = true;
    log::warn("shell", "refused printing from the device page {}", self->url_);
  }
  return TRUE;
}

// The wrapper loads even when the framed device page fails (nothing on port
// 80, connection refused), and may finish before that failure is known: the
// device page's own load says whether it loaded, once it is seen.
void DeviceView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<DeviceView*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->printRefused_ = false;
  if (event != WEBKIT_LOAD_FINISHED || self->url_.empty() || self->load_ != Load::Unseen) return;
  self->window_.shell->tellDevice(self->window_.label, {"loaded", self->url_, true});
}

DeviceView* DeviceView::of(gpointer view) {
  return static_cast<DeviceView*>(g_object_get_data(G_OBJECT(view), kSelfKey));
}

void DeviceView::onResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                       gpointer data) {
  auto* self = static_cast<DeviceView*>(data);
  const char* uri = webkit_web_resource_get_uri(resource);
  if (!uri || self->url_ != uri) return;
  self->load_ = Load::Started;
  g_signal_connect_object(resource, "failed", G_CALLBACK(+[](WebKitWebResource* r, GError*, gpointer v) {
                            if (DeviceView* dv = of(v)) dv->resourceEnded(r, true);
                          }), view, GConnectFlags(0));
  // Also after "failed", which comes first.
  g_signal_connect_object(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer v) {
                            if (DeviceView* dv = of(v)) dv->resourceEnded(r, false);
                          }), view, GConnectFlags(0));
}

void DeviceView::resourceEnded(WebKitWebResource* resource, bool failed) {
  const char* uri = webkit_web_resource_get_uri(resource);
  if (!uri || url_ != uri) return;
  if (failed) {
    load_ = Load::Failed;
    return;
  }
  if (load_ != Load::Started) return;
  load_ = Load::Done;
  window_.shell->tellDevice(window_.label, {"loaded", url_, true});
}

bool GtkShell::showDeviceView(const std::string& label, const DevicePlace& p) {
  return onMainAndWait<bool>([&] {
    Window* w = find(label);
    if (!w) return false;
    if (!w->device) w->device = std::make_unique<DeviceView>(*w, deviceContext());
    w->device->show(p);
    return true;
  });
}

bool GtkShell::hideDeviceView(const std::string& label) {
  return onMainAndWait<bool>([&] {
    Window* w = find(label);
    if (!w) return false;
    if (w->device) w->device->hide();
    return true;
  });
}

bool GtkShell::focusDeviceView(const std::string& label, bool forward) {
  return onMainAndWait<bool>([&] {
    Window* w = find(label);
    return w && w->device && w->device->focus(forward);
  });
}

void GtkShell::setDeviceViewListener(DeviceViewListener listener) {
  runOnMain([this, listener = std::move(listener)]() mutable { deviceListener_ = std::move(listener); });
}

void GtkShell::tellDevice(const std::string& label, const DeviceViewNews& news) {
  if (deviceListener_) deviceListener_(label, news);
}

}  // namespace hm::shell::gtk
