// GTK 3 + WebKitGTK 4.1 implementation of the window shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/origin.h"
#include "core/user_dirs.h"
#include "logging/log.h"
#include "shell/shell.h"
#include "shell/webkit_bridge_transport.h"

namespace hm::shell {
namespace {

// Scheme, host and port of an address; empty when it does not parse.
std::string originOf(const char* uri) {
  const auto o = uri ? hm::originOf(uri) : std::nullopt;
  return o ? o->text() : std::string();
}

// The framed device page's own load, as the device view's wrapper page sees it.
enum class DeviceLoad { Unseen, Started, Done, Failed };

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* overlay = nullptr;            // holds the page and, above it, the device view
  WebKitWebView* device = nullptr;         // made on first use
  std::string deviceUrl;                   // what the device view was last asked to show
  DeviceLoad deviceLoad = DeviceLoad::Unseen;  // the framed device page's own load
  int minWidth = 0;  // as the page asked; applied within the monitor's work area
  int minHeight = 0;
};

class GtkShell final : public Shell {
 public:
  GtkShell() {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open a display (is DISPLAY set?)");
    mainThread_ = std::this_thread::get_id();
    context_ = webkit_web_context_new();
    // The web process runs in bubblewrap's sandbox; must be set before the first load.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    prepareWebExtension(context_);  // before any subprocess starts
#ifdef HM_AUTOMATION
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::onAutomationStarted), this);
#endif
    // Without a handler, a download started by any frame (a device page
    // included) is saved without asking.
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShell::onDownloadStarted), this);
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

  void addViewSetup(ViewSetup setup) override { setups_.push_back(std::move(setup)); }

  void installStandardMenu(const std::string& productName) override {
    menuBar_ = gtk_menu_bar_new();
    GtkWidget* app = submenu(productName);
    item(app, "About " + productName, 0, GdkModifierType(0), [this, productName] { showAbout(productName); });
    // Services, Hide Others and Show All have no meaning on this desktop.
    gtk_menu_shell_append(GTK_MENU_SHELL(app), gtk_separator_menu_item_new());
    item(app, "Hide " + productName, GDK_KEY_h, GDK_CONTROL_MASK, [this] { forMain([](Window& w) {
           gtk_window_iconify(GTK_WINDOW(w.window)); }); });
    gtk_menu_shell_append(GTK_MENU_SHELL(app), gtk_separator_menu_item_new());
    item(app, "Quit " + productName, GDK_KEY_q, GDK_CONTROL_MASK, [this] { quit(); });

    GtkWidget* file = submenu("File");
    item(file, "Close Window", GDK_KEY_w, GDK_CONTROL_MASK, [this] { closeMain(); });

    GtkWidget* edit = submenu("Edit");
    editItem(edit, "Undo", GDK_KEY_z, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_UNDO);
    editItem(edit, "Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), WEBKIT_EDITING_COMMAND_REDO);
    gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_separator_menu_item_new());
    editItem(edit, "Cut", GDK_KEY_x, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_CUT);
    editItem(edit, "Copy", GDK_KEY_c, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_COPY);
    editItem(edit, "Paste", GDK_KEY_v, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_PASTE);
    editItem(edit, "Select All", GDK_KEY_a, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_SELECT_ALL);

    GtkWidget* view = submenu("View");
    item(view, "Zoom In", GDK_KEY_plus, GDK_CONTROL_MASK, [this] { zoomBy(kZoomStep); });
    // Ctrl+= and Ctrl+Shift+= (plus on many layouts) zoom in as well.
    accelOnly(GDK_KEY_equal, GDK_CONTROL_MASK, [this] { zoomBy(kZoomStep); });
    accelOnly(GDK_KEY_KP_Add, GDK_CONTROL_MASK, [this] { zoomBy(kZoomStep); });
    item(view, "Zoom Out", GDK_KEY_minus, GDK_CONTROL_MASK, [this] { zoomBy(1 / kZoomStep); });
    accelOnly(GDK_KEY_KP_Subtract, GDK_CONTROL_MASK, [this] { zoomBy(1 / kZoomStep); });
    item(view, "Actual Size", GDK_KEY_0, GDK_CONTROL_MASK, [this] { zoomBy(0); });
    accelOnly(GDK_KEY_KP_0, GDK_CONTROL_MASK, [this] { zoomBy(0); });
    gtk_menu_shell_append(GTK_MENU_SHELL(view), gtk_separator_menu_item_new());
    item(view, "Toggle Full Screen", GDK_KEY_F11, GdkModifierType(0), [this] {
      forMain([this](Window& w) {
        fullscreen_ = !fullscreen_;
        fullscreen_ ? gtk_window_fullscreen(GTK_WINDOW(w.window)) : gtk_window_unfullscreen(GTK_WINDOW(w.window));
      });
    });

    GtkWidget* win = submenu("Window");
    item(win, "Minimize", GDK_KEY_m, GDK_CONTROL_MASK, [this] { forMain([](Window& w) {
           gtk_window_iconify(GTK_WINDOW(w.window)); }); });
    item(win, "Zoom", 0, GdkModifierType(0), [this] {
      forMain([](Window& w) {
        GtkWindow* gw = GTK_WINDOW(w.window);
        gtk_window_is_maximized(gw) ? gtk_window_unmaximize(gw) : gtk_window_maximize(gw);
      });
    });
    item(win, "Close Window", 0, GdkModifierType(0), [this] { closeMain(); });
  }

  void createWindow(const WindowSettings& s, const std::string& url) override {
    Window w;
    w.label = s.label;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w.window) throw std::runtime_error("cannot create window " + s.label);
    gtk_window_set_title(GTK_WINDOW(w.window), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), s.width, s.height);
    gtk_window_set_resizable(GTK_WINDOW(w.window), s.resizable);
    gtk_window_add_accel_group(GTK_WINDOW(w.window), accel_);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(&GtkShell::onConfigure), this);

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
      g_object_set_data_full(G_OBJECT(w.view), "hm-origin", g_strdup(originOf(url.c_str()).c_str()), g_free);
      g_signal_connect(w.view, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), nullptr);
      g_signal_connect(w.view, "load-failed", G_CALLBACK(&GtkShell::onLoadFailed), nullptr);
    }
    for (auto& setup : setups_) setup(s.label, w.view);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (menuBar_ && windows_.empty()) gtk_box_pack_start(GTK_BOX(box), menuBar_, FALSE, FALSE, 0);
    w.overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(w.overlay), GTK_WIDGET(w.view));
    gtk_box_pack_start(GTK_BOX(box), w.overlay, TRUE, TRUE, 0);
    // The keyboard leaving the device view comes back to the page, which
    // puts it on the element before or after the frame.
    g_signal_connect(w.view, "focus", G_CALLBACK(&GtkShell::onPageFocus), this);
    gtk_container_add(GTK_CONTAINER(w.window), box);

    auto* label = new std::string(s.label);
    g_signal_connect_data(w.window, "destroy", G_CALLBACK(&GtkShell::onDestroy), label,
                          [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    g_object_set_data(G_OBJECT(w.window), "hm-shell", this);
    // Every close request (title bar, window manager, menu, the page's
    // window.close() and WebDriver's quit) passes the quit guard.
    g_signal_connect(w.window, "delete-event", G_CALLBACK(&GtkShell::onDeleteEvent), this);
    g_signal_connect_swapped(w.view, "close", G_CALLBACK(gtk_window_close), w.window);

    {
      std::lock_guard lock(mutex_);
      windows_[s.label] = w;
    }
    if (s.visible) gtk_widget_show_all(w.window);
    if (!trimScheduled_) {
      trimScheduled_ = true;
      g_signal_connect(w.view, "load-changed", G_CALLBACK(&GtkShell::onFirstLoadChanged), nullptr);
    }
    webkit_web_view_load_uri(w.view, url.c_str());
  }

  // Start-up frees much of what it allocated (the toolkit's and WebKit's
  // set-up, the UI server's first answers, the bridge's first messages): once
  // the first page has loaded and settled, the freed heap goes back to the
  // system instead of staying with the process while it idles.
  static void onFirstLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&GtkShell::onFirstLoadChanged), nullptr);
    g_timeout_add_seconds(1, +[](gpointer) -> gboolean {
      malloc_trim(0);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

  int run() override {
    if (!windowCount()) return 0;
    gtk_main();
    return 0;
  }

  void quit() override {
    runOnMain([this] { guarded([this] { quitNow(); }); });
  }

  void setQuitGuard(QuitGuard guard) override {
    runOnMain([this, guard = std::move(guard)]() mutable { guard_ = std::move(guard); });
  }

  void showWhile(const std::string& message, std::function<void()> wait, std::function<void()> then) override {
    runOnMain([this, message, wait = std::move(wait), then = std::move(then)]() mutable {
      GtkWindow* parent = nullptr;
      if (Window* w = find("main")) parent = GTK_WINDOW(w->window);
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                            message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), message.c_str());
      gtk_window_set_deletable(GTK_WINDOW(d), FALSE);
      // Closing the notice does not end the wait.
      g_signal_connect(d, "delete-event", G_CALLBACK(gtk_true), nullptr);
      gtk_widget_show_all(d);
      std::thread([this, d, wait = std::move(wait), then = std::move(then)]() mutable {
        wait();
        runOnMain([d, then = std::move(then)] {
          gtk_widget_destroy(d);
          then();
        });
      }).detach();
    });
  }

 private:
  // Main thread: runs action now, or when the guard lets it; one held quit
  // at a time.
  void guarded(std::function<void()> action) {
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
  static void endOpenDialogs() {
    GList* rest = gtk_window_list_toplevels();
    for (GList* l = rest; l; l = l->next)
      if (GTK_IS_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_NONE);
    g_list_free(rest);
  }

  static bool dialogsOpen(GtkWidget* window) {
    bool open = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !open; l = l->next)
      open = GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data));
    g_list_free(all);
    GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(window)));
    return open || (grab && gtk_widget_get_toplevel(grab) != window);
  }

  static void onGdkEvent(GdkEvent* event, gpointer data) {
    if (event->type == GDK_DELETE && static_cast<GtkShell*>(data)->closeOverDialogs(event->any.window)) return;
    gtk_main_do_event(event);
  }

  // A close request for one of our windows while a dialog is open, which GTK
  // would drop: the dialogs end as cancelled and the close goes on as usual
  // (the quit guard still asks). true when taken over.
  bool closeOverDialogs(GdkWindow* target) {
    GtkWidget* window = nullptr;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, w] : windows_)
        if (gtk_widget_get_window(w.window) == target) window = w.window;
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
  static gboolean onDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer data) {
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

  void quitNow() {
    {
      std::vector<GtkWidget*> all;
      {
        std::lock_guard lock(mutex_);
        for (auto& [_, w] : windows_) all.push_back(w.window);
      }
      for (auto* w : all) gtk_widget_destroy(w);
      endOpenDialogs();
      if (gtk_main_level() > 0) gtk_main_quit();
    }
  }

 public:

  void runOnMain(std::function<void()> fn) override {
    if (std::this_thread::get_id() == mainThread_) {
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

  bool askYesNo(const std::string& title, const std::string& message) override {
    return onMainAndWait<bool>([&] {
      GtkWindow* parent = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (auto it = windows_.find("main"); it != windows_.end()) parent = GTK_WINDOW(it->second.window);
      }
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                            "%s", title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      const int r = gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      return r == GTK_RESPONSE_YES;
    });
  }

  void showError(const std::string& title, const std::string& message) override {
    onMainAndWait<bool>([&] {
      GtkWindow* parent = nullptr;
      if (Window* w = find("main")) parent = GTK_WINDOW(w->window);
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                            title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      return true;
    });
  }

  std::optional<std::string> askSavePath(const std::string& suggestedName) override {
#ifdef HM_AUTOMATION
    // Tests answer the dialog through the environment: its value is the
    // chosen path, an empty value a cancel.
    if (const char* answer = std::getenv("HM_TEST_SAVE_AS")) {
      if (!*answer) return std::nullopt;
      return std::string(answer);
    }
#endif
    return onMainAndWait<std::optional<std::string>>([&]() -> std::optional<std::string> {
      if (saveDialogs_ > 0 || closing_) {
        log::warn("shell", "save dialog for {} refused: {}", suggestedName,
                  closing_ ? "the application is closing" : "another one is open");
        return std::nullopt;
      }
      GtkWindow* parent = nullptr;
      if (Window* w = find("main")) parent = GTK_WINDOW(w->window);
      ++saveDialogs_;
      struct Open {
        int& n;
        ~Open() { --n; }
      } open{saveDialogs_};
      GtkWidget* d = gtk_file_chooser_dialog_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                 GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
      if (!suggestedName.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggestedName.c_str());
      std::optional<std::string> out;
      if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
          out = f;
          g_free(f);
        }
      }
      gtk_widget_destroy(d);
      return out;
    });
  }

  // Neither the size nor the minimum is ever larger than the work area of
  // the window's monitor: on a small screen the page scrolls instead.
  bool setSize(const std::string& label, double width, double height) override {
    return onMainAndWait<bool>([&] {
      Window* w = find(label);
      if (!w) return false;
      const GdkRectangle room = usableArea(GTK_WINDOW(w->window));
      gtk_window_resize(GTK_WINDOW(w->window), std::min(int(width + 0.5), room.width),
                        std::min(int(height + 0.5), room.height));
      return true;
    });
  }

  bool setMinSize(const std::string& label, double width, double height) override {
    return onMainAndWait<bool>([&] {
      Window* w = find(label);
      if (!w) return false;
      w->minWidth = int(width + 0.5);
      w->minHeight = int(height + 0.5);
      applyMinSize(*w);
      return true;
    });
  }

  std::optional<std::string> pageUrl(const std::string& label) override {
    return onMainAndWait<std::optional<std::string>>([&]() -> std::optional<std::string> {
      Window* w = find(label);
      if (!w) return std::nullopt;
      const char* uri = webkit_web_view_get_uri(w->view);
      return std::string(uri ? uri : "");
    });
  }

  bool showDeviceView(const std::string& label, const DevicePlace& p) override {
    return onMainAndWait<bool>([&] {
      Window* w = find(label);
      if (!w) return false;
      if (!w->device) makeDeviceView(*w);
      const double zoom = webkit_web_view_get_zoom_level(w->view);
      GtkWidget* dev = GTK_WIDGET(w->device);
      gtk_widget_set_margin_start(dev, std::max(0, int(std::lround(p.x * zoom))));
      gtk_widget_set_margin_top(dev, std::max(0, int(std::lround(p.y * zoom))));
      gtk_widget_set_size_request(dev, std::max(1, int(std::lround(p.width * zoom))),
                                  std::max(1, int(std::lround(p.height * zoom))));
      webkit_web_view_set_zoom_level(w->device, zoom);
      if (AtkObject* a = gtk_widget_get_accessible(dev)) atk_object_set_name(a, p.title.c_str());
      if (p.url != w->deviceUrl || p.reload) {
        w->deviceUrl = p.url;
        w->deviceLoad = DeviceLoad::Unseen;
        webkit_web_view_load_html(w->device, deviceFrame(p.url, p.title).c_str(), nullptr);
      }
      if (!p.covered) {
        gtk_widget_show(dev);
      } else if (gtk_widget_get_visible(dev)) {
        const bool focused = gtk_widget_has_focus(dev);
        gtk_widget_hide(dev);
        if (focused) gtk_widget_grab_focus(GTK_WIDGET(w->view));
      }
      return true;
    });
  }

  bool hideDeviceView(const std::string& label) override {
    return onMainAndWait<bool>([&] {
      Window* w = find(label);
      if (!w) return false;
      if (!w->device) return true;
      // Unloaded, not only hidden: a page out of sight runs no scripts.
      const bool focused = gtk_widget_has_focus(GTK_WIDGET(w->device));
      gtk_widget_hide(GTK_WIDGET(w->device));
      if (!w->deviceUrl.empty()) webkit_web_view_load_uri(w->device, "about:blank");
      w->deviceUrl.clear();
      if (focused) gtk_widget_grab_focus(GTK_WIDGET(w->view));
      return true;
    });
  }

  bool focusDeviceView(const std::string& label, bool forward) override {
    return onMainAndWait<bool>([&] {
      Window* w = find(label);
      if (!w || !w->device || !gtk_widget_get_visible(GTK_WIDGET(w->device))) return false;
      GtkWidget* dev = GTK_WIDGET(w->device);
      if (!gtk_widget_child_focus(dev, forward ? GTK_DIR_TAB_FORWARD : GTK_DIR_TAB_BACKWARD)) gtk_widget_grab_focus(dev);
      return true;
    });
  }

  void setDeviceViewListener(DeviceViewListener listener) override {
    runOnMain([this, listener = std::move(listener)]() mutable { deviceListener_ = std::move(listener); });
  }

  std::vector<std::string> windowLabels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [label, _] : windows_) out.push_back(label);
    return out;
  }

  void addMenuItem(const std::string& menu, const std::string& label, std::function<void()> action) override {
    if (!menuBar_) return;
    GtkWidget*& sub = extraMenus_[menu];
    if (!sub) sub = submenu(menu, true);
    GtkWidget* it = gtk_menu_item_new_with_mnemonic(label.c_str());
    auto* heap = new std::function<void()>(std::move(action));
    g_signal_connect_data(
        it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
        heap, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), it);
    gtk_widget_show_all(menuBar_);
  }

  void showInfo(const std::string& title, const std::string& message) override {
    onMainAndWait<bool>([&] {
      GtkWindow* parent = nullptr;
      if (Window* w = find("main")) parent = GTK_WINDOW(w->window);
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            title.c_str());
      if (!message.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      return true;
    });
  }

  std::string openExternal(const std::string& url) override {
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

 private:
  template <typename T, typename F>
  T onMainAndWait(F&& fn) {
    if (std::this_thread::get_id() == mainThread_) return fn();
    std::promise<T> done;
    auto result = done.get_future();
    runOnMain([&] {
      try {
        done.set_value(fn());
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  void makeDeviceView(Window& w) {
    // Device pages get a context of their own: their own web processes (a
    // page that spins cannot stall the app's), no bridge, no extension, and
    // nothing stored on disk. Made on first use, not at start: it starts its
    // network process at once, and a process started while start-up looks
    // up the session bus inherits the pipes of the bus helper being spawned;
    // the lookup, holding GLib's bus lock, then waits on them for good and
    // the window is never made.
    if (!deviceContext_) {
      deviceContext_ = webkit_web_context_new_ephemeral();
      webkit_web_context_set_sandbox_enabled(deviceContext_, TRUE);
      g_signal_connect(deviceContext_, "download-started", G_CALLBACK(&GtkShell::onDownloadStarted), this);
    }
    w.device = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", deviceContext_, nullptr));
    g_object_set_data_full(G_OBJECT(w.device), "hm-label", g_strdup(w.label.c_str()), g_free);
    g_object_set_data(G_OBJECT(w.device), "hm-shell", this);
    GtkWidget* dev = GTK_WIDGET(w.device);
    gtk_widget_set_halign(dev, GTK_ALIGN_START);
    gtk_widget_set_valign(dev, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(dev, TRUE);
    g_signal_connect(w.device, "decide-policy", G_CALLBACK(&GtkShell::onDeviceDecidePolicy), nullptr);
    g_signal_connect(w.device, "load-changed", G_CALLBACK(&GtkShell::onDeviceLoadChanged), this);
    // A device page gets no print dialog: one that prints in a loop would
    // keep a modal dialog up for good.
    g_signal_connect(w.device, "print", G_CALLBACK(&GtkShell::onDevicePrint), this);
    g_signal_connect(w.device, "resource-load-started", G_CALLBACK(&GtkShell::onDeviceResource), nullptr);
    // Which of the two views had the keyboard last: GTK may have let go of
    // the focus by the time the page's view is asked to take it.
    g_signal_connect(w.device, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer page) -> gboolean {
                       g_object_set_data(G_OBJECT(page), "hm-device-had-focus", GINT_TO_POINTER(1));
                       return FALSE;
                     }), w.view);
    g_signal_connect(w.view, "focus-in-event", G_CALLBACK(+[](GtkWidget* page, GdkEvent*, gpointer) -> gboolean {
                       g_object_set_data(G_OBJECT(page), "hm-device-had-focus", nullptr);
                       return FALSE;
                     }), nullptr);
    g_object_set_data_full(G_OBJECT(w.view), "hm-label", g_strdup(w.label.c_str()), g_free);
    gtk_overlay_add_overlay(GTK_OVERLAY(w.overlay), dev);
  }

  static std::string htmlEscaped(const std::string& in) {
    std::string out;
    for (char c : in) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  }

  // The device page stays a framed page, as it was inside the app's page:
  // the same sandbox, no way to the top document or to navigate it, and the
  // wrapper's load ends only when the device page has loaded.
  static std::string deviceFrame(const std::string& url, const std::string& title) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
           "html,body,iframe{margin:0;border:0;padding:0;width:100%;height:100%;display:block;overflow:hidden}"
           "</style></head><body><iframe title=\"" + htmlEscaped(title) + "\" src=\"" + htmlEscaped(url) +
           "\" sandbox=\"allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads\">"
           "</iframe></body></html>";
  }

  void tellDevice(const std::string& label, DeviceViewNews news) {
    if (deviceListener_) deviceListener_(label, news);
  }

  // The device view's main frame shows only the frame around the device
  // page (nothing dropped on it, no other address), and no page opens a window.
  static gboolean onDeviceDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
    return decideMainFrame(decision, type, "the device view",
                           [](const char* uri) { return uri && g_str_equal(uri, "about:blank"); });
  }

  static gboolean onDevicePrint(WebKitWebView* view, WebKitPrintOperation*, gpointer data) {
    // Said once per page, not once per call.
    if (!g_object_get_data(G_OBJECT(view), "hm-print-refused")) {
      g_object_set_data(G_OBJECT(view), "hm-print-refused", GINT_TO_POINTER(1));
      const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "hm-label"));
      Window* w = label ? static_cast<GtkShell*>(data)->find(label) : nullptr;
      log::warn("shell", "refused printing from the device page {}", w ? w->deviceUrl : std::string());
    }
    return TRUE;
  }

  // The wrapper loads even when the framed device page fails (nothing on
  // port 80, connection refused), and may finish before that failure is
  // known: the device page's own load says whether it loaded.
  static Window* deviceWindow(GObject* view) {
    auto* shell = static_cast<GtkShell*>(g_object_get_data(view, "hm-shell"));
    const char* label = static_cast<const char*>(g_object_get_data(view, "hm-label"));
    return shell && label ? shell->find(label) : nullptr;
  }

  static void onDeviceResource(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
    Window* w = deviceWindow(G_OBJECT(view));
    const char* uri = webkit_web_resource_get_uri(resource);
    if (!w || !uri || w->deviceUrl != uri) return;
    w->deviceLoad = DeviceLoad::Started;
    g_signal_connect(resource, "failed", G_CALLBACK(+[](WebKitWebResource* r, GError*, gpointer v) {
                       Window* win = deviceWindow(G_OBJECT(v));
                       const char* u = webkit_web_resource_get_uri(r);
                       if (win && u && win->deviceUrl == u) win->deviceLoad = DeviceLoad::Failed;
                     }), view);
    // Also after "failed", which comes first.
    g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer v) {
                       Window* win = deviceWindow(G_OBJECT(v));
                       const char* u = webkit_web_resource_get_uri(r);
                       if (!win || !u || win->deviceUrl != u || win->deviceLoad != DeviceLoad::Started) return;
                       win->deviceLoad = DeviceLoad::Done;
                       auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(v), "hm-shell"));
                       shell->tellDevice(win->label, {"loaded", win->deviceUrl, true});
                     }), view);
  }

  static void onDeviceLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) g_object_set_data(G_OBJECT(view), "hm-print-refused", nullptr);
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<GtkShell*>(data);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "hm-label"));
    Window* w = label ? self->find(label) : nullptr;
    // The device page's own load tells, once it is known.
    if (!w || w->deviceUrl.empty() || w->deviceLoad != DeviceLoad::Unseen) return;
    self->tellDevice(w->label, {"loaded", w->deviceUrl, true});
  }

  // Keyboard traversal entering the page from the device view goes back to
  // the page's own order instead of its first or last element.
  static gboolean onPageFocus(GtkWidget* page, GtkDirectionType dir, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (dir != GTK_DIR_TAB_FORWARD && dir != GTK_DIR_TAB_BACKWARD) return FALSE;
    if (!g_object_get_data(G_OBJECT(page), "hm-device-had-focus")) return FALSE;
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(page), "hm-label"));
    if (!label) return FALSE;
    gtk_widget_grab_focus(page);
    self->tellDevice(label, {"focus-out", "", dir == GTK_DIR_TAB_FORWARD});
    return TRUE;
  }

  size_t windowCount() {
    std::lock_guard lock(mutex_);
    return windows_.size();
  }

  Window* find(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

  // The part of the window's monitor a window may take, less its frame.
  static GdkRectangle usableArea(GtkWindow* window) {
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

  static void applyMinSize(Window& w) {
    if (w.minWidth <= 0 && w.minHeight <= 0) return;
    const GdkRectangle room = usableArea(GTK_WINDOW(w.window));
    GdkGeometry g{};
    g.min_width = std::min(w.minWidth, room.width);
    g.min_height = std::min(w.minHeight, room.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  // A window moved to a smaller monitor, or a monitor that changed its
  // size, gets its minimum fitted again.
  static gboolean onConfigure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    GdkWindow* gw = gtk_widget_get_window(widget);
    GdkMonitor* now = gw ? gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gw) : nullptr;
    if (now != g_object_get_data(G_OBJECT(widget), "hm-monitor")) {
      g_object_set_data(G_OBJECT(widget), "hm-monitor", now);
      self->refitAll();
    }
    return FALSE;
  }

  void refitAll() {
    std::vector<Window> all;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, w] : windows_) all.push_back(w);
    }
    for (auto& w : all) applyMinSize(w);
  }

  void forMain(const std::function<void(Window&)>& fn) {
    if (Window* w = find("main")) fn(*w);
  }

  void closeMain() {
    forMain([](Window& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }

  void showAbout(const std::string& productName) {
    GtkWindow* parent = nullptr;
    if (Window* w = find("main")) parent = GTK_WINDOW(w->window);
    const auto& p = appConfig().product;
    gtk_show_about_dialog(parent, "program-name", productName.c_str(), "version", p.version.c_str(), "copyright",
                          p.publisher.c_str(), "logo", logo_, nullptr);
  }

  // The app's icon for its windows and About, from the resource folder.
  void loadIcons() {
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
  static gboolean onRealize(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    GObject* obj = G_OBJECT(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(obj) || gtk_window_get_window_type(GTK_WINDOW(obj)) != GTK_WINDOW_TOPLEVEL) return TRUE;
    {
      std::lock_guard lock(self->mutex_);
      for (auto& [_, w] : self->windows_)
        if (G_OBJECT(w.window) == obj) return TRUE;
    }
    fitToWorkArea(GTK_WINDOW(obj));
    return TRUE;
  }

  static void fitToWorkArea(GtkWindow* dialog) {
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

  GtkWidget* submenu(const std::string& title, bool mnemonic = false) {
    GtkWidget* top = mnemonic ? gtk_menu_item_new_with_mnemonic(title.c_str()) : gtk_menu_item_new_with_label(title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), top);
    // A built-in menu takes the items added to it by its mnemonic title ("_File").
    if (!mnemonic) extraMenus_.emplace("_" + title, menu);
    return menu;
  }

  void item(GtkWidget* menu, const std::string& label, guint key, GdkModifierType mods, std::function<void()> action) {
    GtkWidget* it = gtk_menu_item_new_with_label(label.c_str());
    if (key) gtk_widget_add_accelerator(it, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
    if (action) {
      auto* heap = new std::function<void()>(std::move(action));
      g_signal_connect_data(
          it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
          heap, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
    } else {
      gtk_widget_set_sensitive(it, FALSE);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
  }

  // A shortcut without a menu entry of its own.
  void accelOnly(guint key, GdkModifierType mods, std::function<void()> action) {
    auto* heap = new std::function<void()>(std::move(action));
    GClosure* c = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) -> gboolean {
                                   (*static_cast<std::function<void()>*>(p))();
                                   return TRUE;
                                 }),
                                 heap, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); });
    gtk_accel_group_connect(accel_, key, mods, GtkAccelFlags(0), c);
  }

  static constexpr double kZoomStep = 1.1;
  static constexpr double kZoomMin = 0.5;
  static constexpr double kZoomMax = 3.0;

  // The app's page, device frame included; factor 0 is the actual size.
  void zoomBy(double factor) {
    forMain([factor](Window& w) {
      double level = factor == 0 ? 1.0 : webkit_web_view_get_zoom_level(w.view) * factor;
      // Steps land on 1.0 again on the way back.
      if (std::abs(level - 1.0) < 0.02) level = 1.0;
      level = std::clamp(level, kZoomMin, kZoomMax);
      webkit_web_view_set_zoom_level(w.view, level);
      // The device view follows; the page places it again at the new scale.
      if (w.device) webkit_web_view_set_zoom_level(w.device, level);
    });
  }

  void editItem(GtkWidget* menu, const std::string& label, guint key, GdkModifierType mods, const char* command) {
    item(menu, label, key, mods, [this, command] {
      forMain([command](Window& w) { webkit_web_view_execute_editing_command(w.view, command); });
    });
  }

  static void onDestroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(widget), "hm-shell"));
    const std::string label = *static_cast<std::string*>(data);
    bool last = false;
    {
      std::lock_guard lock(self->mutex_);
      if (auto it = self->windows_.find(label); it != self->windows_.end()) {
        g_object_unref(it->second.view);
        self->windows_.erase(it);
      }
      last = self->windows_.empty();
    }
    // The application quits with its last window.
    if (last) endOpenDialogs();
    if (last && gtk_main_level() > 0) gtk_main_quit();
  }

  // No page opens windows of its own, and a main frame shows only what
  // keep(uri) accepts. Decided on the response, where WebKit tells the main
  // frame from the frames inside it (a framed device page navigates as it likes).
  template <typename Keep>
  static gboolean decideMainFrame(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, const char* where,
                                  Keep keep) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* r = action ? webkit_navigation_action_get_request(action) : nullptr;
      log::debug("shell", "refused a new window for {}", r ? webkit_uri_request_get_uri(r) : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    if (keep(uri)) return FALSE;
    log::debug("shell", "refused to show {} in {}", uri ? uri : "", where);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The main frame shows only its window's origin.
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "hm-origin"));
    return decideMainFrame(decision, type, "the main frame",
                           [own](const char* uri) { return own && *own && originOf(uri) == own; });
  }

  // A refused page leaves the app's page as it was: no error page over it.
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
    const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "hm-origin"));
    return own && *own && originOf(uri) != own;
  }

  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkShell::onDecideDestination), data);
  }

  // Nothing is written without the user's answer; a cancel cancels.
  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* from = webkit_uri_request_get_uri(webkit_download_get_request(download));
    // A page that starts downloads in a loop gets one question at a time, and
    // none while the app is closing.
    if (self->saveDialogs_ > 0 || self->closing_) {
      log::warn("shell", "download of {} refused: {}", from ? from : "",
                self->closing_ ? "the application is closing" : "a save dialog is already open");
      webkit_download_cancel(download);
      return TRUE;
    }
    std::string name = suggested ? suggested : "";
    // Only the last component of whatever the page suggests.
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (name == "." || name == "..") name.clear();
    const auto path = self->askSavePath(name);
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

#ifdef HM_AUTOMATION
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_get_prgname());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::onCreateWebView), data);
  }

  // The driver's first window is our main view; it gets no second one.
  static WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    Window* w = self->find("main");
    if (!w || self->handedOut_) return nullptr;
    self->handedOut_ = true;
    return w->view;
  }
  bool handedOut_ = false;
#endif

  std::thread::id mainThread_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* deviceContext_ = nullptr;
  GdkPixbuf* logo_ = nullptr;  // null when the icon is missing
  DeviceViewListener deviceListener_;  // main thread only
  GtkAccelGroup* accel_ = nullptr;
  GtkWidget* menuBar_ = nullptr;
  bool fullscreen_ = false;
  std::map<std::string, GtkWidget*> extraMenus_;
  QuitGuard guard_;         // main thread only
  bool quitHeld_ = false;   // a quit waits for the guard
  bool quitting_ = false;   // the guard let it go: no more asking
  bool closing_ = false;    // a close or quit is under way: no new save dialogs
  int saveDialogs_ = 0;     // main thread only
  std::vector<ViewSetup> setups_;
  bool trimScheduled_ = false;  // main thread only
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

}  // namespace

std::unique_ptr<Shell> createShell() { return std::make_unique<GtkShell>(); }

}  // namespace hm::shell
