#pragma once
// The WebKit transport's insides, shared by its two halves: page messages
// (webkit_bridge_transport.cpp) and big byte blocks through the web-process
// extension (webkit_bridge_transport_blocks.cpp). For src/shell only.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/blocks.h"
#include "shell/webkit_bridge_transport.h"

namespace hm::shell {

class WebKitTransport;

struct ViewCtx {
  std::string label;
  WebKitWebView* view = nullptr;  // null once finalised
  WebKitUserContentManager* ucm = nullptr;
  std::weak_ptr<WebKitTransport> transport;
  std::vector<WebKitScriptMessageReply*> unanswered;  // held, never answered
  // After a big block from the page, a buffer of its size made ready for the
  // next one (see makeSpareLater); main thread only.
  std::string spare;
  uint64_t spareUses = 0;
  bridge::SentFileView sent;  // the page's file of blocks it sends; main thread only
  uint64_t sentUses = 0;
  ~ViewCtx() {
    for (auto* r : unanswered) webkit_script_message_reply_unref(r);
  }
};

// A reply waiting for its answer; released on the main thread.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

class WebKitTransport final : public bridge::Transport, public std::enable_shared_from_this<WebKitTransport> {
 public:
  explicit WebKitTransport(Shell& shell) : shell_(shell) {}

  void setIncoming(Incoming in) override;
  void setPageChanged(PageChanged fn) override;
  void setOrigin(const std::string& origin, OriginCheck check) override;
  std::vector<std::string> windowLabels() override;
  void deliver(const std::string& label, std::string json) override;
  void setBlocks(std::shared_ptr<bridge::BlockStore> store) override;
  bool carriesBlocks() const override { return true; }
  void attach(const std::string& label, WebKitWebView* view);

 private:
  // page messages and windows (webkit_bridge_transport.cpp)
  void installRelay(ViewCtx& v);
  static std::string allowPattern(const std::string& origin);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void onViewGone(gpointer data, GObject*);

  // big byte blocks (webkit_bridge_transport_blocks.cpp), main thread
  static void replyWith(WebKitUserMessage* msg, GVariantBuilder* b, GUnixFDList* fds = nullptr);
  static void replyError(WebKitUserMessage* msg, const std::string& error);
  static gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* msg, gpointer data);
  static void sendBlock(bridge::BlockStore& blocks, ViewCtx& v, WebKitUserMessage* msg, const std::string& origin);
  static void replyFd(WebKitUserMessage* msg, const std::string& origin, int fd, size_t size);
  static void receiveBlock(bridge::BlockStore& blocks, const std::shared_ptr<ViewCtx>& ctx, WebKitUserMessage* msg);
  static void makeSpareLater(const std::shared_ptr<ViewCtx>& ctx, size_t size);
  static const char* viewSent(const std::shared_ptr<ViewCtx>& ctx, int fd, size_t size);
  static std::string fullText(const bridge::BlockStore& blocks);

  Shell& shell_;
  std::mutex mutex_;
  Incoming in_;
  PageChanged pageChanged_;
  std::string origin_;
  OriginCheck check_;
  std::map<std::string, std::shared_ptr<ViewCtx>> views_;
  std::map<std::string, std::string> outbox_;  // label -> queued events, framed
  std::shared_ptr<bridge::BlockStore> blocks_;  // the bridge's, lent
};

}  // namespace hm::shell
