#pragma once
// The bridge core: command calls from pages, events into pages, subscriptions
// and the origin rule. Knows nothing of the toolkit; see transport.h.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/api.h"
#include "bridge/blocks.h"
#include "bridge/transport.h"

namespace hm::bridge {

// Texts shared with tests.
inline constexpr const char* kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
inline constexpr const char* kBadWindowLabel =
    "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
// Largest accepted message: a 16 MiB image is about 22 MiB as Base64.
inline constexpr size_t kMaxMessageBytes = 256u << 20;

bool validEventName(const std::string& s);

class Bridge final : public Emitter, public std::enable_shared_from_this<Bridge> {
 public:
  // A service or plugin: the operation name, the call. Throw CallError to refuse.
  using Handler = std::function<Answer(const std::string& operation, const Call& call, Bridge& bridge)>;
  using NativeListener = std::function<void(const Json& payload)>;

  static std::shared_ptr<Bridge> create(std::shared_ptr<Transport> transport);
  ~Bridge() override;

  // "http://localhost:<port>/"; pages of any other origin are refused.
  void setOrigin(const std::string& origin);
  bool isOwnPage(const std::string& pageUrl) const;

  void setOwnCommandHandler(OwnCommandHandler handler);
  // Built-in services answer "hm:<service>|<operation>". `waiting` names the
  // operations that wait on the network or a device for as long as it takes:
  // each of their calls gets a thread of its own instead of a pool worker.
  void registerService(const std::string& name, Handler handler, std::set<std::string> waiting = {});
  // Plugins answer "plugin:<name>|<command>"; `waiting` as above.
  void registerPlugin(const std::string& name, Handler handler, std::set<std::string> waiting = {});
  void listenNative(const std::string& event, NativeListener listener);

  // Emitter
  void emitFrom(const std::string& sourceLabel, const std::string& event, const Json& payload) override;
  void emitAll(const std::string& event, const Json& payload) override;

  // From the transport: checks the sender, then runs the call as its own task.
  void receive(const Sender& sender, std::string message, Reply reply);
  // Runs one decoded call on the calling thread (the task body).
  Answer execute(const Call& call);

  // An answer's bytes straight from an open file: a value that parks the file
  // beside the reply for the window's page to read itself (through a pipe, see
  // pipeFrom); nullopt when the transport cannot or the file is small (the
  // caller then reads it).
  std::optional<Json> fileBytes(const std::string& window, std::shared_ptr<FileBlock> file);

  // Subscriptions of one window's page.
  uint32_t subscribe(const std::string& window, const std::optional<std::string>& label, const std::string& event);
  void unsubscribe(const std::string& window, const std::string& event, uint32_t id);
  void pageChanged(const std::string& window);

  // The byte blocks parked beside the messages, for every window; the
  // transport is lent the same store to carry them.
  BlockStore& blocks() { return *blocks_; }

 private:
  explicit Bridge(std::shared_ptr<Transport> transport);
  Answer eventService(const std::string& op, const Call& call);
  bool waitsOnTheNetwork(const std::string& cmd) const;
  void deliver(const std::string& window, const std::string& event, const std::optional<std::string>& source,
               const Json& payload);

  struct Subscription {
    std::optional<std::string> label;
    std::string event;
  };

  std::shared_ptr<Transport> transport_;
  const std::shared_ptr<BlockStore> blocks_ = std::make_shared<BlockStore>();

  mutable std::mutex mutex_;
  std::string origin_;
  OwnCommandHandler own_;
  struct Registered {
    Handler handler;
    std::set<std::string> waiting;
  };
  std::map<std::string, Registered> services_;
  std::map<std::string, Registered> plugins_;
  std::multimap<std::string, NativeListener> nativeListeners_;
  std::map<std::string, std::map<uint32_t, Subscription>> subscriptions_;  // by window
};

}  // namespace hm::bridge
