// The menu bar, its shortcuts, and what its items do to the main window.
#include <algorithm>
#include <cmath>

#include "shell/gtk_shell.h"

namespace hm::shell::gtk {

namespace {

// Builds the menu bar and ties its entries and bare shortcuts to std::function actions.
// installStandardMenu has to come first: it makes menuBar_, and the menus it builds are recorded
// in extraMenus_, where addMenuItem finds them later. A click or key press reaches the heap-held
// Action through GTK's signal or accelerator group. Actions on the window go through forMain,
// which looks the main window up at that moment, so they do nothing when it is gone.
constexpr double kZoomStep = 1.1;
constexpr double kZoomMin = 0.5;
constexpr double kZoomMax = 3.0;

using Action = std::function<void()>;

// The action moves to the heap because the signal outlives this call. GLib runs the destroy
// notifier when the handler goes away, at the latest with the item, and that frees it.
void connectAction(GtkWidget* item, Action action) {
  auto* heap = new Action(std::move(action));
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<Action*>(p))(); }), heap,
      [](gpointer p, GClosure*) { delete static_cast<Action*>(p); }, GConnectFlags(0));
}

void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

}  // namespace

// accel_ must already exist, since the items and bare shortcuts made here register their keys in
// it.
void GtkShell::installStandardMenu(const std::string& productName) {
  menuBar_ = gtk_menu_bar_new();
  GtkWidget* app = submenu(productName);
  item(app, "About " + productName, 0, GdkModifierType(0), [this, productName] { showAbout(productName); });
  // Services, Hide Others and Show All have no meaning on this desktop.
  separator(app);
  item(app, "Hide " + productName, GDK_KEY_h, GDK_CONTROL_MASK,
       [this] { forMain([](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); }); });
  separator(app);
  item(app, "Quit " + productName, GDK_KEY_q, GDK_CONTROL_MASK, [this] { quit(); });

  GtkWidget* file = submenu("File");
  item(file, "Close Window", GDK_KEY_w, GDK_CONTROL_MASK, [this] { closeMain(); });

  GtkWidget* edit = submenu("Edit");
  editItem(edit, "Undo", GDK_KEY_z, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_UNDO);
  editItem(edit, "Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), WEBKIT_EDITING_COMMAND_REDO);
  separator(edit);
  editItem(edit, "Cut", GDK_KEY_x, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_CUT);
  editItem(edit, "Copy", GDK_KEY_c, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_COPY);
  editItem(edit, "Paste", GDK_KEY_v, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_PASTE);
  editItem(edit, "Select All", GDK_KEY_a, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_SELECT_ALL);

  GtkWidget* view = submenu("View");
  item(view, "Zoom In", GDK_KEY_plus, GDK_CONTROL_MASK, [this] { zoomBy(kZoomStep); });
  // Ctrl+= and Ctrl+Shift+= (plus on many layouts) zoom in as well.
  accelOnly(GDK_KEY_equal, GDK_CONTROL_MASK, [this] { zoomBy(kZoomStep); });
  accelOnly(GDK_KEY_KP_Add, GDK_CONTROL_MASK, [this] { zoomBy(kZoomStep); });
  // The reciprocal undoes one step in: 1.0 goes to 1.1 and back to 1.0.
  item(view, "Zoom Out", GDK_KEY_minus, GDK_CONTROL_MASK, [this] { zoomBy(1 / kZoomStep); });
  accelOnly(GDK_KEY_KP_Subtract, GDK_CONTROL_MASK, [this] { zoomBy(1 / kZoomStep); });
  item(view, "Actual Size", GDK_KEY_0, GDK_CONTROL_MASK, [this] { zoomBy(0); });
  accelOnly(GDK_KEY_KP_0, GDK_CONTROL_MASK, [this] { zoomBy(0); });
  separator(view);
  item(view, "Toggle Full Screen", GDK_KEY_F11, GdkModifierType(0), [this] {
    forMain([](Window& w) {
      // GTK 3 has no call to ask whether a window is full screen, so the window's own flag picks
      // the direction.
      w.fullscreen = !w.fullscreen;
      w.fullscreen ? gtk_window_fullscreen(GTK_WINDOW(w.window)) : gtk_window_unfullscreen(GTK_WINDOW(w.window));
    });
  });

  GtkWidget* win = submenu("Window");
  item(win, "Minimize", GDK_KEY_m, GDK_CONTROL_MASK,
       [this] { forMain([](Window& w) { gtk_window_iconify(GTK_WINDOW(w.window)); }); });
  item(win, "Zoom", 0, GdkModifierType(0), [this] {
    forMain([](Window& w) {
      GtkWindow* gw = GTK_WINDOW(w.window);
      gtk_window_is_maximized(gw) ? gtk_window_unmaximize(gw) : gtk_window_maximize(gw);
    });
  });
  item(win, "Close Window", 0, GdkModifierType(0), [this] { closeMain(); });
}

void GtkShell::addMenuItem(const std::string& menu, const std::string& label, std::function<void()> action) {
  if (!menuBar_) return;
  // A reference into the map, so a menu made on the next line is stored under its title. "_File"
  // finds the built-in menu, while "File" without the underscore would make a second one.
  GtkWidget*& sub = extraMenus_[menu];
  if (!sub) sub = submenu(menu, true);
  GtkWidget* it = gtk_menu_item_new_with_mnemonic(label.c_str());
  connectAction(it, std::move(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), it);
  // GTK 3 widgets start hidden, so the new item, and its menu if just made, must be shown.
  gtk_widget_show_all(menuBar_);
}

GtkWidget* GtkShell::submenu(const std::string& title, bool mnemonic) {
  GtkWidget* top = mnemonic ? gtk_menu_item_new_with_mnemonic(title.c_str()) : gtk_menu_item_new_with_label(title.c_str());
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), top);
  // A built-in menu takes the items added to it by its mnemonic title ("_File").
  if (!mnemonic) extraMenus_.emplace("_" + title, menu);
  return menu;
}

void GtkShell::item(GtkWidget* menu, const std::string& label, guint key, GdkModifierType mods, Action action) {
  GtkWidget* it = gtk_menu_item_new_with_label(label.c_str());
  // Key 0 means no shortcut. The key emits "activate", so it runs the same action as a click.
  if (key) gtk_widget_add_accelerator(it, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
  if (action) connectAction(it, std::move(action));
  else gtk_widget_set_sensitive(it, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
}

// A shortcut without a menu entry of its own.
void GtkShell::accelOnly(guint key, GdkModifierType mods, Action action) {
  // The closure owns this copy and deletes it when it is finalized.
  auto* heap = new Action(std::move(action));
  GClosure* c = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) -> gboolean {
                                 (*static_cast<Action*>(p))();
                                 // TRUE marks the key press as handled.
                                 return TRUE;
                               }),
                               heap, [](gpointer p, GClosure*) { delete static_cast<Action*>(p); });
  // The group takes over the closure's floating reference, so nothing is released here.
  gtk_accel_group_connect(accel_, key, mods, GtkAccelFlags(0), c);
}

// The lambda keeps the bare command pointer, so the text must live as long as the menu; WebKit's
// command macros are string literals.
void GtkShell::editItem(GtkWidget* menu, const std::string& label, guint key, GdkModifierType mods,
                        const char* command) {
  item(menu, label, key, mods, [this, command] {
    forMain([command](Window& w) { webkit_web_view_execute_editing_command(w.view, command); });
  });
}

// The app's page, device frame included; factor 0 is the actual size.
void GtkShell::zoomBy(double factor) {
  forMain([factor](Window& w) {
    double level = factor == 0 ? 1.0 : webkit_web_view_get_zoom_level(w.view) * factor;
    // Steps land on 1.0 again on the way back.
    if (std::abs(level - 1.0) < 0.02) level = 1.0;
    // From 1.0, eleven steps in give about 2.85; the twelfth would give 3.14 and is held at 3.0.
    level = std::clamp(level, kZoomMin, kZoomMax);
    webkit_web_view_set_zoom_level(w.view, level);
    // The device view follows; the page places it again at the new scale.
    if (w.device) w.device->setZoom(level);
  });
}

// Runs fn before returning, on the main thread only, as find() requires.
void GtkShell::forMain(const std::function<void(Window&)>& fn) {
  if (Window* w = mainWindow()) fn(*w);
}

void GtkShell::closeMain() {
  // Unlike destroying the widget, this sends a delete-event, which a handler can refuse.
  forMain([](Window& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

}  // namespace hm::shell::gtk
