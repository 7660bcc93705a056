/*
 * Adapts a shell::Shell to the services::Windows interface: calls are forwarded with their
 * arguments and results unchanged, so range checks and thread rules are those of the shell.
 */
#pragma once
// The shell's windows as the host services see them.
#include "services/context.h"
#include "shell/shell.h"

namespace hm {

class ShellWindows final : public services::Windows {
 public:
  explicit ShellWindows(shell::Shell& shell) : shell_(shell) {}
  // An empty result means success; otherwise it holds the reason, which callers can show to the
  // user.
  std::string openExternal(const std::string& url) override { return shell_.openExternal(url); }
  std::optional<std::string> askSavePath(const std::string& suggestedName) override {
    return shell_.askSavePath(suggestedName);
  }
  bool setSize(const std::string& label, double width, double height) override {
    return shell_.setSize(label, width, height);
  }
  bool setMinSize(const std::string& label, double width, double height) override {
    return shell_.setMinSize(label, width, height);
  }
  bool showDeviceView(const std::string& label, const DevicePlace& p) override {
    return shell_.showDeviceView(label, p);
  }
  bool hideDeviceView(const std::string& label) override { return shell_.hideDeviceView(label); }
  bool focusDeviceView(const std::string& label, bool forward) override {
    return shell_.focusDeviceView(label, forward);
  }

 private:
  // Borrowed, so the shell must outlive this object; runApplication releases both at a normal exit
  // because pool tasks may still use them.
  shell::Shell& shell_;
};

}  // namespace hm
