// GTK 3 + WebKitGTK implementation of the window shell: the object itself,
// its threads, window sizes held to the monitor, and the app's icons.
#include "shell/gtk_shell.h"

#include <algorithm>
#include <stdexcept>

#include "core/origin.h"
#include "core/user_dirs.h"
#include "logging/log.h"
#include "shell/webkit_bridge_transport.h"

namespace hm::shell {
namespace gtk {

std::string originOf(const char* uri) {
  const auto o = uri ? hm::originOf(uri) : std::nullopt;
  return o ? o->text() : std::string();
}

GtkShell::GtkShell() {
  // One page of our own needs no JIT compiler thread per core: each one keeps
  // its own heap (about 1 MiB a thread once it has compiled). The web
  // processes inherit the setting; one the user has set stays. Set while no
  // other thread runs yet (GTK's set-up may start some).
  g_setenv("JSC_maxNumberOfWorklistThreads", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open a display (is DISPLAY set?)");
  mainThread_ = std::this_thread::get_id();
  context_ = webkit_web_context_new();
  // The web process runs in bubblewrap's sandbox; must be set before the first load.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  prepareWebExtension(context_);  // before any subprocess starts
#ifdef HM_AUTOMATION
  allowAutomation(context_, *this);
#endif
  askBeforeDownloads(context_, *this);
  accel_ = gtk_accel_group_new();
  g_signal_connect_swapped(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(+[](GtkShell* self) {
                             self->refitAll();
                           }), this);
  // GTK drops a close request for a window while a modal dialog holds its
  // group: a page that keeps a dialog up would keep the app from closing.
  gdk_event_handler_set(&GtkShell::onGdkEvent, this, nullptr);
  // Every dialog, ours or WebKit's, fits the screen it opens on.
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, &GtkShell::onRealize, this, nullptr);
  loadIcons();
}

int GtkShell::run() {
  if (!windowCount()) return 0;
  gtk_main();
  return 0;
}

void GtkShell::runOnMain(std::function<void()> fn) {
  if (isMainThread()) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Window* GtkShell::find(const std::string& label) {
  // The pointer outlives the lock: safe only because the table changes on
  // the main thread alone, which is where this runs.
  g_assert(isMainThread());
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkShell::mainParent() {
  Window* w = mainWindow();
  return w ? GTK_WINDOW(w->window) : nullptr;
}

size_t GtkShell::windowCount() {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

std::vector<std::string> GtkShell::windowLabels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [label, _] : windows_) out.push_back(label);
  return out;
}

// Neither the size nor the minimum is ever larger than the work area of
// the window's monitor: on a small screen the page scrolls instead.
bool GtkShell::setSize(const std::string& label, double width, double height) {
  return onMainAndWait<bool>([&] {
    Window* w = find(label);
    if (!w) return false;
    const GdkRectangle room = usableArea(GTK_WINDOW(w->window));
    gtk_window_resize(GTK_WINDOW(w->window), std::min(int(width + 0.5), room.width),
                      std::min(int(height + 0.5), room.height));
    return true;
  });
}

bool GtkShell::setMinSize(const std::string& label, double width, double height) {
  return onMainAndWait<bool>([&] {
    Window* w = find(label);
    if (!w) return false;
    w->minWidth = int(width + 0.5);
    w->minHeight = int(height + 0.5);
    applyMinSize(*w);
    return true;
  });
}

std::optional<std::string> GtkShell::pageUrl(const std::string& label) {
  return onMainAndWait<std::optional<std::string>>([&]() -> std::optional<std::string> {
    Window* w = find(label);
    if (!w) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
  });
}

std::string GtkShell::openExternal(const std::string& url) {
  return onMainAndWait<std::string>([&]() -> std::string {
    GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
    GError* err = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(ctx), &err);
    g_object_unref(ctx);
    std::string why;
    if (!ok) why = err && err->message ? err->message : "the desktop has no browser for it";
    if (err) g_error_free(err);
    if (why.empty()) log::info("shell", "opened {} in the browser", url);
    else log::warn("shell", "cannot open {} in the browser: {}", url, why);
    return why;
  });
}

// The part of the window's monitor a window may take, less its frame.
GdkRectangle GtkShell::usableArea(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, G_MAXINT / 2, G_MAXINT / 2};
  if (!monitor) return area;
  gdk_monitor_get_workarea(monitor, &area);
  if (gw && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    // The window manager's title bar and borders take room too.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    area.width -= std::max(0, frame.width - gdk_window_get_width(gw));
    area.height -= std::max(0, frame.height - gdk_window_get_height(gw));
  }
  area.width = std::max(area.width, 1);
  area.height = std::max(area.height, 1);
  return area;
}

void GtkShell::applyMinSize(Window& w) {
  if (w.minWidth <= 0 && w.minHeight <= 0) return;
  const GdkRectangle room = usableArea(GTK_WINDOW(w.window));
  GdkGeometry g{};
  g.min_width = std::min(w.minWidth, room.width);
  g.min_height = std::min(w.minHeight, room.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g, GDK_HINT_MIN_SIZE);
}

// A window moved to a smaller monitor, or a monitor that changed its
// size, gets its minimum fitted again.
gboolean GtkShell::onConfigure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GdkWindow* gw = gtk_widget_get_window(widget);
  GdkMonitor* now = gw ? gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gw) : nullptr;
  if (now != w->monitor) {
    w->monitor = now;
    w->shell->refitAll();
  }
  return FALSE;
}

void GtkShell::refitAll() {
  std::vector<Window*> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, w] : windows_) all.push_back(w.get());
  }
  for (auto* w : all) applyMinSize(*w);
}

// The app's icon for its windows and About, from the resource folder.
void GtkShell::loadIcons() {
  const auto dir = user_dirs::resourceDir() / "resources" / "icons";
  GList* list = nullptr;
  for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    GError* err = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file((dir / name).c_str(), &err);
    if (!icon) {
      log::warn("shell", "cannot load the icon {}: {}", (dir / name).string(), err ? err->message : "");
      if (err) g_error_free(err);
      continue;
    }
    if (g_str_equal(name, "128x128.png")) logo_ = GDK_PIXBUF(g_object_ref(icon));
    list = g_list_append(list, icon);
  }
  if (list) gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

// Every top-level window but the app's own (which keeps its own rules)
// is held to the work area of the monitor it opens on.
gboolean GtkShell::onRealize(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  GObject* obj = G_OBJECT(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(obj) || gtk_window_get_window_type(GTK_WINDOW(obj)) != GTK_WINDOW_TOPLEVEL) return TRUE;
  {
    std::lock_guard lock(self->mutex_);
    for (auto& [_, w] : self->windows_)
      if (G_OBJECT(w->window) == obj) return TRUE;
  }
  fitToWorkArea(GTK_WINDOW(obj));
  return TRUE;
}

void GtkShell::fitToWorkArea(GtkWindow* dialog) {
  GtkWindow* parent = gtk_window_get_transient_for(dialog);
  GdkRectangle room = usableArea(parent ? parent : dialog);
  // Room for the window manager's frame, which the dialog does not have yet.
  room.width = std::max(200, room.width - 16);
  room.height = std::max(150, room.height - 48);
  GdkGeometry g{};
  g.max_width = room.width;
  g.max_height = room.height;
  gtk_window_set_geometry_hints(dialog, nullptr, &g, GDK_HINT_MAX_SIZE);
  int w = 0, h = 0;
  gtk_window_get_default_size(dialog, &w, &h);
  if (w > room.width || h > room.height)
    gtk_window_set_default_size(dialog, std::min(w, room.width), std::min(h, room.height));
}

}  // namespace gtk

std::unique_ptr<Shell> createShell() { return std::make_unique<gtk::GtkShell>(); }

}  // namespace hm::shell
