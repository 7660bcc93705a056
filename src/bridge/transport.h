#pragma once
// The channel between the bridge core and the pages. The core knows nothing of
// the toolkit: the WebKitGTK implementation lives in the shell, tests use a fake.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hm::bridge {

class BlockStore;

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

  // Big byte blocks beside the message texts, kept in the bridge's store (see
  // blocks.h). A transport with such a channel is handed the store before any
  // window exists: it puts what a page sends into it and hands a page what the
  // host parked for it. One without keeps the defaults, and every block
  // travels inline as Base64.
  virtual void setBlocks(std::shared_ptr<BlockStore> store) { (void)store; }
  virtual bool carriesBlocks() const { return false; }
};

}  // namespace hm::bridge
