#pragma once
// The channel between the bridge core and the pages. The core knows nothing of
// the toolkit: the WebKitGTK implementation lives in the shell, tests use a fake.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hm::bridge {

struct FileBlock;

// Where a message came from, as the transport sees it natively.
struct Sender {
  std::string windowLabel;
  std::string pageUrl;    // the window's current top-level address
  bool topFrame = true;   // false when the transport knows it came from a frame
};

// Answers one message, once, from any thread: either send() with the reply
// text, or abandon() to release it unanswered (the call stays pending).
struct Reply {
  std::function<void(std::string replyJson)> send;
  std::function<void()> abandon;
};

class Transport {
 public:
  virtual ~Transport() = default;

  using Incoming = std::function<void(const Sender&, std::string message, Reply reply)>;
  using PageChanged = std::function<void(const std::string& windowLabel)>;
  using OriginCheck = std::function<bool(const std::string& pageUrl)>;

  // Installed by the bridge before any window exists.
  virtual void setIncoming(Incoming in) = 0;
  virtual void setPageChanged(PageChanged fn) = 0;
  // The application origin ("http://localhost:<port>/") and the native check
  // used before anything is pushed into a page.
  virtual void setOrigin(const std::string& origin, OriginCheck check) = 0;

  // Pushes one event message (JSON text) into a window's page; from any thread.
  virtual void deliver(const std::string& windowLabel, std::string eventJson) = 0;
  virtual std::vector<std::string> windowLabels() = 0;

  // Big byte blocks beside the message texts; a transport that has no such
  // channel keeps the defaults and every block travels inline as Base64.
  // Parks bytes (moved out on success) for one window's page to fetch once and
  // gives the token; nullopt leaves them in place to go inline.
  virtual std::optional<std::string> parkBlock(const std::string& windowLabel, std::string& bytes) {
    (void)windowLabel;
    (void)bytes;
    return std::nullopt;
  }
  // Parks an open file for one window's page to read once (through pipeFrom);
  // nullopt: the caller reads it and sends bytes.
  virtual std::optional<std::string> parkFileBlock(const std::string& windowLabel, std::shared_ptr<FileBlock> file) {
    (void)windowLabel;
    (void)file;
    return std::nullopt;
  }
  // The bytes one window's page parked under token, removed; nullopt when
  // there are none for that window (unknown, used, expired).
  virtual std::optional<std::string> takeBlock(const std::string& windowLabel, const std::string& token) {
    (void)windowLabel;
    (void)token;
    return std::nullopt;
  }
  // The same as immutable bytes, as the transport holds them, without a copy.
  // Null when there are none.
  virtual std::shared_ptr<const std::string> takeSharedBlock(const std::string& windowLabel, const std::string& token) {
    auto bytes = takeBlock(windowLabel, token);
    return bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr;
  }
};

}  // namespace hm::bridge
