#pragma once
// The GTK 3 + WebKitGTK shell's parts, shared by its files in src/shell:
// gtk_shell.cpp (the object, threads, sizes, icons), window_life.cpp (windows
// made and destroyed, closes and the quit guard), menus.cpp, dialogs.cpp,
// device_view.cpp, navigation.cpp (what a main frame shows, downloads),
// heap_trim.cpp and automation.cpp (test build only).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace hm::shell::gtk {

// The label of the app's own window, the one the menus and dialogs act on.
inline constexpr const char* kMainWindow = "main";

// Scheme, host and port of an address; empty when it does not parse.
std::string originOf(const char* uri);

class GtkShell;
struct Window;

// The device page's view over one window's page: a web view of its own in
// an ephemeral context, placed in the window's overlay. Main thread only.
class DeviceView {
 public:
  DeviceView(Window& window, WebKitWebContext* context);
  ~DeviceView();
  DeviceView(const DeviceView&) = delete;
  DeviceView& operator=(const DeviceView&) = delete;

  void show(const Shell::DevicePlace& place);
  void hide();
  bool focus(bool forward);
  void setZoom(double level) { webkit_web_view_set_zoom_level(view_, level); }
  // The keyboard was in the device view last (GTK may have let go of the
  // focus by the time the page's view is asked to take it).
  bool hadFocus() const { return hadFocus_; }

 private:
  static std::string frameHtml(const std::string& url, const std::string& title);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void onResourceLoadStarted(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self);
  static DeviceView* of(gpointer view);
  void resourceEnded(WebKitWebResource* resource, bool failed);

  // The framed device page's own load, as the wrapper page sees it.
  enum class Load { Unseen, Started, Done, Failed };

  Window& window_;
  WebKitWebView* view_ = nullptr;  // owned by the window's overlay
  std::string url_;                // what it was last asked to show
  bool hadFocus_ = false;
  bool printRefused_ = false;      // said once per page
  Load load_ = Load::Unseen;
};

// One window's state. Signals of its widgets carry a pointer to it; they are
// disconnected before it goes.
struct Window {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // held by a reference of ours
  GtkWidget* overlay = nullptr;   // holds the page and, above it, the device view
  std::string origin;             // the main frame stays on it; empty: it may go anywhere
  GdkMonitor* monitor = nullptr;  // last seen; another one fits the minimum again
  int minWidth = 0;               // as the page asked; applied within the monitor's work area
  int minHeight = 0;
  bool fullscreen = false;
  std::unique_ptr<DeviceView> device;  // made on first use
};

// A modal message dialog over parent, not yet shown; message is the
// secondary text, left out when empty.
GtkWidget* newMessageDialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                            const std::string& message);

// What a main frame may show (navigation.cpp). No page opens windows of its
// own, and a main frame shows only what keep(uri) accepts; decided on the
// response, where WebKit tells the main frame from the frames inside it.
gboolean decideMainFrame(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, const char* where,
                         const std::function<bool(const char*)>& keep);
// The main frame of w's page stays on w.origin.
void keepOnOrigin(Window& w);
// Every download from context asks where to save first.
void askBeforeDownloads(WebKitWebContext* context, GtkShell& shell);

// Hands the freed start-up heap back to the system once view's first page has
// loaded and settled (heap_trim.cpp).
void trimHeapAfterFirstLoad(WebKitWebView* view);

#ifdef HM_AUTOMATION
// Lets WebKitWebDriver drive the main window (automation.cpp).
void allowAutomation(WebKitWebContext* context, GtkShell& shell);
#endif

class GtkShell final : public Shell {
 public:
  GtkShell();

  // Shell
  void addViewSetup(ViewSetup setup) override { setups_.push_back(std::move(setup)); }
  void installStandardMenu(const std::string& productName) override;
  void createWindow(const WindowSettings& s, const std::string& url) override;
  int run() override;
  void quit() override;
  void setQuitGuard(QuitGuard guard) override;
  void showWhile(const std::string& message, std::function<void()> wait, std::function<void()> then) override;
  void runOnMain(std::function<void()> fn) override;
  bool askYesNo(const std::string& title, const std::string& message) override;
  void showError(const std::string& title, const std::string& message) override;
  void showInfo(const std::string& title, const std::string& message) override;
  std::optional<std::string> askSavePath(const std::string& suggestedName) override;
  bool setSize(const std::string& label, double width, double height) override;
  bool setMinSize(const std::string& label, double width, double height) override;
  std::optional<std::string> pageUrl(const std::string& label) override;
  std::vector<std::string> windowLabels() override;
  bool showDeviceView(const std::string& label, const DevicePlace& place) override;
  bool hideDeviceView(const std::string& label) override;
  bool focusDeviceView(const std::string& label, bool forward) override;
  void setDeviceViewListener(DeviceViewListener listener) override;
  void addMenuItem(const std::string& menu, const std::string& label, std::function<void()> action) override;
  std::string openExternal(const std::string& url) override;

  // The rooms' shared ground; main thread unless noted.

  // The window with that label, or null. Every change to the window table
  // happens on the main thread, and so does every call of find(): the
  // window stays valid until the main thread goes back to its loop.
  Window* find(const std::string& label);
  Window* mainWindow() { return find(kMainWindow); }
  GtkWindow* mainParent();  // the main window as a dialog's parent, or null
  size_t windowCount();     // any thread
  bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }
  // The user is not asked where to save while the app closes, nor twice at once.
  bool closing() const { return closing_; }
  bool saveDialogOpen() const { return saveDialogs_ > 0; }
  void tellDevice(const std::string& label, const DeviceViewNews& news);

  template <typename T, typename F>
  T onMainAndWait(F&& fn) {
    if (isMainThread()) return fn();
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

 private:
  // gtk_shell.cpp: sizes and icons
  static GdkRectangle usableArea(GtkWindow* window);
  static void applyMinSize(Window& w);
  static void fitToWorkArea(GtkWindow* dialog);
  static gboolean onConfigure(GtkWidget* widget, GdkEvent*, gpointer window);
  static gboolean onRealize(GSignalInvocationHint*, guint, const GValue* params, gpointer self);
  void refitAll();
  void loadIcons();

  // window_life.cpp
  void guarded(std::function<void()> action);
  void quitNow();
  bool closeOverDialogs(GdkWindow* target);
  void forget(Window& w);
  static void endOpenDialogs();
  static bool dialogsOpen(GtkWidget* window);
  static void onGdkEvent(GdkEvent* event, gpointer self);
  static gboolean onDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget* widget, gpointer window);
  static gboolean onPageFocus(GtkWidget* page, GtkDirectionType dir, gpointer window);

  // menus.cpp
  GtkWidget* submenu(const std::string& title, bool mnemonic = false);
  void item(GtkWidget* menu, const std::string& label, guint key, GdkModifierType mods, std::function<void()> action);
  void accelOnly(guint key, GdkModifierType mods, std::function<void()> action);
  void editItem(GtkWidget* menu, const std::string& label, guint key, GdkModifierType mods, const char* command);
  void zoomBy(double factor);
  void forMain(const std::function<void(Window&)>& fn);
  void closeMain();

  // dialogs.cpp
  void showAbout(const std::string& productName);

  // device_view.cpp
  WebKitWebContext* deviceContext();

  std::thread::id mainThread_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* deviceContext_ = nullptr;  // made on first use (see DeviceView)
  GdkPixbuf* logo_ = nullptr;                  // null when the icon is missing
  DeviceViewListener deviceListener_;
  GtkAccelGroup* accel_ = nullptr;
  GtkWidget* menuBar_ = nullptr;
  std::map<std::string, GtkWidget*> extraMenus_;
  QuitGuard guard_;
  bool quitHeld_ = false;  // a quit waits for the guard
  bool quitting_ = false;  // the guard let it go: no more asking
  bool closing_ = false;   // a close or quit is under way: no new save dialogs
  int saveDialogs_ = 0;
  std::vector<ViewSetup> setups_;
  bool trimScheduled_ = false;
  // Changed on the main thread only; the lock is for readers on other threads.
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
};

}  // namespace hm::shell::gtk
