#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/device_place.h"

namespace hm::shell {

// The window shell: event loop, windows with a web view, the standard menu,
// question dialogs. Only the platform implementation includes toolkit headers.
// Every method may be called from any thread unless noted; work that touches
// the toolkit is carried out on the main thread.
class Shell {
 public:
  virtual ~Shell() = default;

  // Called on the main thread for every new web view, before its first load;
  // nativeView is the platform's view object (WebKitWebView* on GTK).
  using ViewSetup = std::function<void(const std::string& label, void* nativeView)>;
  virtual void addViewSetup(ViewSetup setup) = 0;

  // Main thread, before run().
  virtual void installStandardMenu(const std::string& productName) = 0;
  // Main thread. Throws std::runtime_error when the window cannot be created.
  // With settings.stayOnOrigin, the window's main frame stays on the origin
  // of url: it shows nothing from anywhere else (links, drops, redirects),
  // and no page opens a window. Downloads always ask where to save.
  virtual void createWindow(const WindowSettings& settings, const std::string& url) = 0;
  // Main thread. Runs the event loop until the last window is closed or Quit.
  virtual int run() = 0;
  // Quits, unless the quit guard holds it.
  virtual void quit() = 0;

  // Asked on the main thread before the application ends by Quit or by the
  // closing of its last window. The guard calls decide (at once or later,
  // from any thread) with true to let the quit go on or false to cancel it.
  // Further quit requests while one is held are absorbed by it.
  using QuitGuard = std::function<void(std::function<void(bool go)> decide)>;
  virtual void setQuitGuard(QuitGuard guard) { (void)guard; }
  // Shows message over the main window, without buttons, while wait runs on
  // a thread of its own; then closes it and runs then on the main thread.
  virtual void showWhile(const std::string& message, std::function<void()> wait, std::function<void()> then) {
    (void)message;
    wait();
    then();
  }

  // Runs fn on the main thread (at once when already there).
  virtual void runOnMain(std::function<void()> fn) = 0;

  // Yes/No question over the main window; blocks the caller until answered.
  virtual bool askYesNo(const std::string& title, const std::string& message) = 0;
  // Error message over the main window (alone when there is none); blocks
  // the caller until dismissed.
  virtual void showError(const std::string& title, const std::string& message) = 0;
  // The desktop's save dialog with a suggested file name; the chosen path,
  // or nothing when the user cancelled. Blocks the caller until answered.
  virtual std::optional<std::string> askSavePath(const std::string& suggestedName) = 0;

  // Window service. Sizes are logical pixels. false when no window has that label.
  virtual bool setSize(const std::string& label, double width, double height) = 0;
  virtual bool setMinSize(const std::string& label, double width, double height) = 0;
  // Current page address of a window, empty when no window has that label.
  virtual std::optional<std::string> pageUrl(const std::string& label) = 0;
  virtual std::vector<std::string> windowLabels() = 0;

  // The device page beside the app's page: a web view of its own, in a web
  // process of its own with no bridge, placed over the window's page at a
  // rectangle given in the page's CSS pixels. show loads url when it differs
  // from the one shown (or when reload) and moves the view; hide unloads and
  // hides it. false when no window has that label.
  using DevicePlace = hm::DevicePlace;
  virtual bool showDeviceView(const std::string& label, const DevicePlace& place) {
    (void)label, (void)place;
    return false;
  }
  virtual bool hideDeviceView(const std::string& label) {
    (void)label;
    return false;
  }
  // Moves the keyboard focus into the device view: onto its first control
  // (forward) or its last one (backward), as Tab and Shift+Tab into a frame do.
  virtual bool focusDeviceView(const std::string& label, bool forward) {
    (void)label, (void)forward;
    return false;
  }
  // What the device view reports, on the main thread: "loaded" with the
  // address that was asked for, or "focus-out" when the keyboard leaves it
  // (forward: by Tab rather than Shift+Tab).
  struct DeviceViewNews {
    std::string what;
    std::string url;
    bool forward = true;
  };
  using DeviceViewListener = std::function<void(const std::string& label, const DeviceViewNews& news)>;
  virtual void setDeviceViewListener(DeviceViewListener listener) { (void)listener; }

  // Opens an address in the desktop's default browser. Empty on success,
  // else the reason. The caller has checked what may be opened.
  virtual std::string openExternal(const std::string& url) { return "no desktop browser in this shell: " + url; }

  // Main thread, after installStandardMenu. Appends an item to the menu of
  // that title (made when missing); "_" marks the keyboard mnemonic.
  virtual void addMenuItem(const std::string& menu, const std::string& label, std::function<void()> action) {
    (void)menu, (void)label, (void)action;
  }
  // A notice (not an error) over the main window; blocks the caller until
  // dismissed.
  virtual void showInfo(const std::string& title, const std::string& message) = 0;
};

// The platform's shell (GTK 3 + WebKitGTK on Linux). Initialises the toolkit.
std::unique_ptr<Shell> createShell();

// The running executable's path in the installed bundle (exeDir is its
// folder at start), also once an update has replaced the file.
std::filesystem::path installedExecutable(const std::filesystem::path& exeDir);
// Starts the executable at exe with this process's arguments; empty, or the
// reason it could not be started. The caller then exits.
std::string startNewInstance(const std::filesystem::path& exe);
// Replaces this process by the executable at exe with the same arguments;
// returns only on failure, with the reason.
std::string replaceProcess(const std::filesystem::path& exe);

}  // namespace hm::shell
