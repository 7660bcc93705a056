// Windows made and destroyed, close requests, quitting and the quit guard.
#include <cstdlib>
#include <stdexcept>

#include "logging/log.h"
#include "shell/gtk_shell.h"

namespace hm::shell::gtk {

void GtkShell::createWindow(const WindowSettings& s, const std::string& url) {
  auto owned = std::make_unique<Window>();
  Window& w = *owned;
  w.shell = this;
  w.label = s.label;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w.window) throw std::runtime_error("cannot create window " + s.label);
  gtk_window_set_title(GTK_WINDOW(w.window), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), s.width, s.height);
  gtk_window_set_resizable(GTK_WINDOW(w.window), s.resizable);
  gtk_window_add_accel_group(GTK_WINDOW(w.window), accel_);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(&GtkShell::onConfigure), &w);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
#ifdef HM_AUTOMATION
                                        "is-controlled-by-automation", TRUE,
#endif
                                        nullptr));
  g_object_ref_sink(w.view);
  bool stayOnOrigin = s.stayOnOrigin;
#ifdef HM_AUTOMATION
  // Lets a test check what the bridge does with a page of another origin
  // in the window (test build only).
  if (const char* free = std::getenv("HM_TEST_FREE_NAVIGATION"); free && *free == '1') stayOnOrigin = false;
#endif
  if (stayOnOrigin) {
    w.origin = originOf(url.c_str());
    keepOnOrigin(w);
  }
  for (auto& setup : setups_) setup(s.label, w.view);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menuBar_ && windows_.empty()) gtk_box_pack_start(GTK_BOX(box), menuBar_, FALSE, FALSE, 0);
  w.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(w.overlay), GTK_WIDGET(w.view));
  gtk_box_pack_start(GTK_BOX(box), w.overlay, TRUE, TRUE, 0);
  // The keyboard leaving the device view comes back to the page, which
  // puts it on the element before or after the frame.
  g_signal_connect(w.view, "focus", G_CALLBACK(&GtkShell::onPageFocus), &w);
  gtk_container_add(GTK_CONTAINER(w.window), box);

  g_signal_connect(w.window, "destroy", G_CALLBACK(&GtkShell::onDestroy), &w);
  // Every close request (title bar, window manager, menu, the page's
  // window.close() and WebDriver's quit) passes the quit guard.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(&GtkShell::onDeleteEvent), this);
  g_signal_connect_swapped(w.view, "close", G_CALLBACK(gtk_window_close), w.window);

  {
    std::lock_guard lock(mutex_);
    windows_[s.label] = std::move(owned);
  }
  if (s.visible) gtk_widget_show_all(w.window);
  if (!trimScheduled_) {
    trimScheduled_ = true;
    trimHeapAfterFirstLoad(w.view);
  }
  webkit_web_view_load_uri(w.view, url.c_str());
}

// Keyboard traversal entering the page from the device view goes back to
// the page's own order instead of its first or last element.
gboolean GtkShell::onPageFocus(GtkWidget* page, GtkDirectionType dir, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (dir != GTK_DIR_TAB_FORWARD && dir != GTK_DIR_TAB_BACKWARD) return FALSE;
  if (!w->device || !w->device->hadFocus()) return FALSE;
  gtk_widget_grab_focus(page);
  w->shell->tellDevice(w->label, {"focus-out", "", dir == GTK_DIR_TAB_FORWARD});
  return TRUE;
}

// The window's widgets may outlive its state (WebKit or a driver holding a
// reference): none of their signals reaches it once it is gone.
void GtkShell::forget(Window& w) {
  w.device.reset();
  g_signal_handlers_disconnect_by_data(w.window, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  g_object_unref(w.view);
}

void GtkShell::onDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkShell* self = w->shell;
  const std::string label = w->label;
  std::unique_ptr<Window> gone;
  bool last = false;
  {
    std::lock_guard lock(self->mutex_);
    if (auto it = self->windows_.find(label); it != self->windows_.end() && it->second.get() == w) {
      gone = std::move(it->second);
      self->windows_.erase(it);
    }
    last = self->windows_.empty();
  }
  if (gone) self->forget(*gone);
  // The application quits with its last window.
  if (last) endOpenDialogs();
  if (last && gtk_main_level() > 0) gtk_main_quit();
}

void GtkShell::quit() {
  runOnMain([this] { guarded([this] { quitNow(); }); });
}

void GtkShell::setQuitGuard(QuitGuard guard) {
  runOnMain([this, guard = std::move(guard)]() mutable { guard_ = std::move(guard); });
}

// Main thread: runs action now, or when the guard lets it; one held quit
// at a time.
void GtkShell::guarded(std::function<void()> action) {
  if (!guard_) return action();
  if (quitHeld_) return;
  quitHeld_ = true;
  closing_ = true;
  guard_([this, action = std::move(action)](bool go) mutable {
    runOnMain([this, go, action = std::move(action)] {
      quitHeld_ = false;
      closing_ = go;
      if (!go) return;
      quitting_ = true;
      action();
    });
  });
}

// A question still open (an update's restart question) ends with "No"
// when the application ends, instead of holding the process.
void GtkShell::endOpenDialogs() {
  GList* rest = gtk_window_list_toplevels();
  for (GList* l = rest; l; l = l->next)
    if (GTK_IS_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_NONE);
  g_list_free(rest);
}

bool GtkShell::dialogsOpen(GtkWidget* window) {
  bool open = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !open; l = l->next)
    open = GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data));
  g_list_free(all);
  GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(window)));
  return open || (grab && gtk_widget_get_toplevel(grab) != window);
}

void GtkShell::onGdkEvent(GdkEvent* event, gpointer data) {
  if (event->type == GDK_DELETE && static_cast<GtkShell*>(data)->closeOverDialogs(event->any.window)) return;
  gtk_main_do_event(event);
}

// A close request for one of our windows while a dialog is open, which GTK
// would drop: the dialogs end as cancelled and the close goes on as usual
// (the quit guard still asks). true when taken over.
bool GtkShell::closeOverDialogs(GdkWindow* target) {
  GtkWidget* window = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, w] : windows_)
      if (gtk_widget_get_window(w->window) == target) window = w->window;
  }
  if (!window || !dialogsOpen(window)) return false;
  // The quit question, or the wait for an install, is this request's answer.
  if (quitHeld_) return true;
  log::info("shell", "close requested while a dialog is open: closing the dialogs first");
  closing_ = true;
  endOpenDialogs();
  // Once the dialogs' own loops have returned.
  g_object_ref(window);
  auto* job = new std::pair<GtkShell*, GtkWidget*>(this, window);
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, +[](gpointer p) -> gboolean {
    auto* j = static_cast<std::pair<GtkShell*, GtkWidget*>*>(p);
    j->first->closing_ = false;
    onDeleteEvent(j->second, nullptr, j->first);
    g_object_unref(j->second);
    delete j;
    return G_SOURCE_REMOVE;
  }, job, nullptr);
  return true;
}

// A close request for a window: the last one ends the application, so it
// passes the guard first. TRUE keeps the window for now.
gboolean GtkShell::onDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->quitting_ || !self->guard_ || self->windowCount() > 1) {
    gtk_widget_destroy(widget);
    return TRUE;
  }
  g_object_ref(widget);
  self->guarded([widget] {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  });
  return TRUE;
}

void GtkShell::quitNow() {
  std::vector<GtkWidget*> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, w] : windows_) all.push_back(w->window);
  }
  for (auto* w : all) gtk_widget_destroy(w);
  endOpenDialogs();
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace hm::shell::gtk
