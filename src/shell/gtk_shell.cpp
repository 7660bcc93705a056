// GTK 3 + WebKitGTK 4.1 implementation of the window shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "logging/log.h"
#include "shell/shell.h"
#include "shell/webkit_bridge_transport.h"

namespace hm::shell {
namespace {

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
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
    accel_ = gtk_accel_group_new();
  }

  void addViewSetup(ViewSetup setup) override { setups_.push_back(std::move(setup)); }

  void installStandardMenu(const std::string& productName) override {
    menuBar_ = gtk_menu_bar_new();
    GtkWidget* app = submenu(productName);
    item(app, "About " + productName, 0, GdkModifierType(0), [this, productName] { showAbout(productName); });
    item(app, "Services", 0, GdkModifierType(0), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(app), gtk_separator_menu_item_new());
    item(app, "Hide " + productName, GDK_KEY_h, GDK_CONTROL_MASK, [this] { forMain([](Window& w) {
           gtk_window_iconify(GTK_WINDOW(w.window)); }); });
    item(app, "Hide Others", GDK_KEY_h, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK), nullptr);
    item(app, "Show All", 0, GdkModifierType(0), nullptr);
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

    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
#ifdef HM_AUTOMATION
                                          "is-controlled-by-automation", TRUE,
#endif
                                          nullptr));
    g_object_ref_sink(w.view);
    for (auto& setup : setups_) setup(s.label, w.view);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (menuBar_ && windows_.empty()) gtk_box_pack_start(GTK_BOX(box), menuBar_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w.window), box);

    auto* label = new std::string(s.label);
    g_signal_connect_data(w.window, "destroy", G_CALLBACK(&GtkShell::onDestroy), label,
                          [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    g_object_set_data(G_OBJECT(w.window), "hm-shell", this);
    // window.close() from the page (and WebDriver's quit) closes the window.
    g_signal_connect_swapped(w.view, "close", G_CALLBACK(gtk_widget_destroy), w.window);

    {
      std::lock_guard lock(mutex_);
      windows_[s.label] = w;
    }
    if (s.visible) gtk_widget_show_all(w.window);
    webkit_web_view_load_uri(w.view, url.c_str());
  }

  int run() override {
    if (!windowCount()) return 0;
    gtk_main();
    return 0;
  }

  void quit() override {
    runOnMain([this] {
      std::vector<GtkWidget*> all;
      {
        std::lock_guard lock(mutex_);
        for (auto& [_, w] : windows_) all.push_back(w.window);
      }
      for (auto* w : all) gtk_widget_destroy(w);
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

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

  bool setSize(const std::string& label, double width, double height) override {
    return onMainAndWait<bool>([&] {
      Window* w = find(label);
      if (!w) return false;
      gtk_window_resize(GTK_WINDOW(w->window), int(width + 0.5), int(height + 0.5));
      return true;
    });
  }

  bool setMinSize(const std::string& label, double width, double height) override {
    return onMainAndWait<bool>([&] {
      Window* w = find(label);
      if (!w) return false;
      GdkGeometry g{};
      g.min_width = int(width + 0.5);
      g.min_height = int(height + 0.5);
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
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

  std::vector<std::string> windowLabels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [label, _] : windows_) out.push_back(label);
    return out;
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

  size_t windowCount() {
    std::lock_guard lock(mutex_);
    return windows_.size();
  }

  Window* find(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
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
                          p.publisher.c_str(), nullptr);
  }

  GtkWidget* submenu(const std::string& title) {
    GtkWidget* top = gtk_menu_item_new_with_label(title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), top);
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
    if (last && gtk_main_level() > 0) gtk_main_quit();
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
  GtkAccelGroup* accel_ = nullptr;
  GtkWidget* menuBar_ = nullptr;
  bool fullscreen_ = false;
  std::vector<ViewSetup> setups_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

}  // namespace

std::unique_ptr<Shell> createShell() { return std::make_unique<GtkShell>(); }

}  // namespace hm::shell
