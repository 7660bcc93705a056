/*
 * Takes command messages from the application's pages, runs them on worker threads and carries
 * events back into the windows. receive checks a message and spawns a task that decodes it, lets
 * execute pick the plugin, service or own-command handler, and answers through the Reply; handlers
 * may emit through the Bridge they are given. One mutex guards the origin, the handler tables and
 * the subscriptions. It is not recursive and is released before handlers, listeners or the
 * transport are called, since these may call back into the bridge.
 */
#include "bridge/bridge.h"

#include "bridge/args.h"
#include "bridge/blocks.h"
#include "bridge/wire.h"
#include "core/origin.h"
#include "core/text.h"
#include "core/task_pool.h"
#include "logging/log.h"

namespace hm::bridge {
namespace {

// Unlike std::isalnum this does not depend on the locale and accepts negative char values, so the
// bytes of a non-ASCII letter are simply refused.
bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string replyText(Answer a, const BlockPark& park = {}) {
  if (a.kind == Answer::Kind::Error) return toWireText(Json{{"ok", false}, {"error", a.error}});
  Json reply{{"ok", true}, {"value", nullptr}};
  reply["value"] = std::move(a.value);
  return toWireText(std::move(reply), park);
}

}  // namespace

// Also used for window labels. "app:file/saved" passes; "my event", "a.b" and the empty name do
// not.
bool validEventName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(asciiAlnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// The callbacks are set here, not in the constructor, because a weak pointer needs the finished
// shared_ptr. They hold it weakly since the bridge owns the transport: a strong one kept there
// would make a cycle and neither would be freed.
std::shared_ptr<Bridge> Bridge::create(std::shared_ptr<Transport> transport) {
  std::shared_ptr<Bridge> b(new Bridge(std::move(transport)));
  std::weak_ptr<Bridge> weak = b;
  b->transport_->setIncoming([weak](const Sender& s, std::string message, Reply reply) {
    if (auto self = weak.lock()) {
      self->receive(s, std::move(message), std::move(reply));
    } else if (reply.send) {
      reply.send(replyText(Answer::fail("the host is shutting down")));
    }
  });
  b->transport_->setPageChanged([weak](const std::string& window) {
    if (auto self = weak.lock()) self->pageChanged(window);
  });
  b->transport_->setBlocks(b->blocks_);
  return b;
}

Bridge::Bridge(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

Bridge::~Bridge() = default;

void Bridge::setOrigin(const std::string& origin) {
  {
    std::lock_guard lock(mutex_);
    origin_ = origin;
  }
  std::weak_ptr<Bridge> weak = weak_from_this();
  // Called with mutex_ released: the predicate goes through isOwnPage, which locks it, so a
  // transport that tried it at once would deadlock. With the bridge gone, no page counts as its
  // own.
  transport_->setOrigin(origin, [weak](const std::string& url) {
    auto self = weak.lock();
    return self && self->isOwnPage(url);
  });
}

bool Bridge::isOwnPage(const std::string& pageUrl) const {
  std::string origin;
  {
    std::lock_guard lock(mutex_);
    origin = origin_;
  }
  return sameOrigin(origin, pageUrl);
}

void Bridge::setOwnCommandHandler(OwnCommandHandler handler) {
  std::lock_guard lock(mutex_);
  own_ = std::move(handler);
}

void Bridge::registerService(const std::string& name, Handler handler, std::set<std::string> waiting) {
  std::lock_guard lock(mutex_);
  // A second registration under the same name replaces the first; a call for which execute has
  // already copied the old handler finishes with it.
  services_[name] = Registered{std::move(handler), std::move(waiting)};
}

void Bridge::registerPlugin(const std::string& name, Handler handler, std::set<std::string> waiting) {
  std::lock_guard lock(mutex_);
  plugins_[name] = Registered{std::move(handler), std::move(waiting)};
}

// Tells whether receive gives the call a thread of its own. For "hm:fs|read" the prefix is 3 and
// the bar is at 5, so the table is asked for "fs" and its waiting set for "read". An unknown name
// or a missing bar gives false, which keeps the call on the pool worker.
bool Bridge::waitsOnTheNetwork(const std::string& cmd) const {
  auto declared = [&](const std::map<std::string, Registered>& table, size_t prefix) {
    const size_t bar = cmd.find('|');
    if (bar == std::string::npos) return false;
    auto it = table.find(cmd.substr(prefix, bar - prefix));
    return it != table.end() && it->second.waiting.count(cmd.substr(bar + 1)) > 0;
  };
  std::lock_guard lock(mutex_);
  if (cmd.rfind("plugin:", 0) == 0) return declared(plugins_, 7);
  if (cmd.rfind("hm:", 0) == 0) return declared(services_, 3);
  return true;  // own commands (the browse) run for as long as they take
}

// Several listeners may share an event. They hear what pages send with the event service's "emit";
// emitFrom and emitAll do not call them.
void Bridge::listenNative(const std::string& event, NativeListener listener) {
  std::lock_guard lock(mutex_);
  nativeListeners_.emplace(event, std::move(listener));
}

void Bridge::receive(const Sender& sender, std::string message, Reply reply) {
  auto refuse = [&](const std::string& text) {
    if (reply.send) reply.send(replyText(Answer::fail(text)));
  };
  if (!sender.topFrame || !isOwnPage(sender.pageUrl)) {
    const std::string text = "window `" + sender.windowLabel + "` may not call the host: its page " +
                             (sender.pageUrl.empty() ? std::string("(none)") : sender.pageUrl) +
                             (sender.topFrame ? "" : " (a frame)") + " is not the application's own page";
    log::warn("bridge", "{}", text);
    refuse(text);
    return;
  }
  if (message.size() > kMaxMessageBytes) {
    refuse("bridge message too large (" + std::to_string(message.size()) + " bytes)");
    return;
  }
  // The blocks the message names are taken now, while they are sure to be
  // there, not when the call gets to run.
  TakenBlocks taken;
  try {
    taken = takeParkedBlocks(message, [&](const std::string& token) {
      auto bytes = blocks_->takeShared(sender.windowLabel, BlockStore::Way::ToHost, token);
      if (!bytes) throw CallError(std::string("cannot read the bytes this call sent: ") + kUnknownBlock);
      return bytes;
    });
  } catch (const std::exception& e) {
    refuse(e.what());
    return;
  }
  // Every call is decoded on a pool worker; one whose service declared that it
  // waits on the network moves on to a thread of its own, so short calls never
  // queue behind uploads.
  spawn([self = shared_from_this(), label = sender.windowLabel, message = std::move(message),
         taken = std::move(taken), reply = std::move(reply)]() mutable {
    auto pins = std::make_shared<BytePins>();  // shared bytes the call refers to, held until it has answered
    // Answers the call once: either the decoding error below uses it or run takes it over. A None
    // answer abandons the reply; otherwise bytes in the value may be parked beside it when the
    // transport carries blocks.
    auto finish = [self, label, reply = std::move(reply), pins](Answer answer) mutable {
      // Released before the answer goes out: whoever sees the answer sees the call's bytes gone.
      pins->clear();
      if (answer.kind == Answer::Kind::None) {
        if (reply.abandon) reply.abandon();
      } else if (reply.send) {
        const bool beside = self->transport_->carriesBlocks();
        BlockStore& blocks = *self->blocks_;
        reply.send(replyText(std::move(answer), [&](std::string& bytes) -> std::optional<std::string> {
          if (!beside) return std::nullopt;
          return blocks.park(label, BlockStore::Way::ToPage, bytes);
        }));
      }
    };
    Call call;
    try {
      Json msg = parseWireText(message, std::move(taken), pins.get());
      // Frees the raw text, which may be many megabytes, before the handler runs; clear alone
      // would keep the memory.
      message.clear();
      message.shrink_to_fit();
      if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
        throw CallError("malformed bridge message: expected {\"cmd\": string, \"args\": object}");
      call = Call{msg["cmd"].get<std::string>(), label, msg.contains("args") ? std::move(msg["args"]) : Json::object()};
      // Missing and null args both end up as an empty object, so handlers need not tell them
      // apart.
      if (call.args.is_null()) call.args = Json::object();
    } catch (const std::exception& e) {
      finish(Answer::fail(e.what()));
      return;
    }
    const bool waiting = self->waitsOnTheNetwork(call.command);
    auto run = [self, call = std::move(call), finish = std::move(finish)]() mutable {
      Answer answer;
      try {
        answer = self->execute(call);
      } catch (const std::exception& e) {
        answer = Answer::fail(e.what());
      }
      // Outside the try, so a failure while sending does not lead to a second answer.
      finish(std::move(answer));
    };
    if (waiting) spawnWaiting(std::move(run));
    else run();
  });
}

// Routes by prefix and turns exceptions into error answers. For "plugin:dialog|open" the bar is at
// 13, giving the name "dialog" and the command "open". Handlers are copied under the lock and run
// after it, so a slow one does not hold up other calls.
Answer Bridge::execute(const Call& call) {
  try {
    const std::string& cmd = call.command;
    if (cmd.rfind("plugin:", 0) == 0) {
      const size_t bar = cmd.find('|');
      if (bar == std::string::npos) return Answer::fail("command " + cmd + " not found");
      const std::string name = cmd.substr(7, bar - 7);
      Handler h;
      {
        std::lock_guard lock(mutex_);
        if (auto it = plugins_.find(name); it != plugins_.end()) h = it->second.handler;
      }
      if (!h) return Answer::fail("plugin " + name + " not found");
      return h(cmd.substr(bar + 1), call, *this);
    }
    if (cmd.rfind("hm:", 0) == 0) {
      const size_t bar = cmd.find('|');
      // Without a bar the rest is the service name and the operation is empty, which is left to
      // the service to judge; a plugin command without one is refused above.
      const std::string service = cmd.substr(3, bar == std::string::npos ? std::string::npos : bar - 3);
      const std::string op = bar == std::string::npos ? std::string() : cmd.substr(bar + 1);
      if (service == "event") return eventService(op, call);
      Handler h;
      {
        std::lock_guard lock(mutex_);
        if (auto it = services_.find(service); it != services_.end()) h = it->second.handler;
      }
      if (!h) return Answer::fail("the " + service + " service is not enabled");
      return h(op, call, *this);
    }
    OwnCommandHandler own;
    {
      std::lock_guard lock(mutex_);
      own = own_;
    }
    if (!own) return Answer::fail("command " + cmd + " not found");
    return own(call, *this);
  } catch (const std::exception& e) {
    return Answer::fail(e.what());
  }
}

Answer Bridge::eventService(const std::string& op, const Call& call) {
  Args a(call.args, "");
  auto eventName = [&] {
    std::string e = a.string("event");
    if (!validEventName(e)) throw CallError(kBadEventName);
    return e;
  };
  auto label = [&]() -> std::optional<std::string> {
    auto l = a.optString("windowLabel");
    if (l && !validEventName(*l)) throw CallError(kBadWindowLabel);
    return l;
  };
  if (op == "listen") {
    const std::string e = eventName();
    const auto l = label();
    // The subscriber is the window the call came from; the label in the arguments is a filter on
    // the event's source.
    return Answer::ok(subscribe(call.windowLabel, l, e));
  }
  if (op == "unlisten") {
    const std::string e = eventName();
    unsubscribe(call.windowLabel, e, a.u32("eventId"));
    return Answer::ok();
  }
  if (op == "emit") {
    const std::string e = eventName();
    const auto target = label();
    const Json* p = a.raw("payload");
    const Json payload = p ? *p : Json();
    std::vector<NativeListener> natives;
    {
      std::lock_guard lock(mutex_);
      auto [b, en] = nativeListeners_.equal_range(e);
      for (auto it = b; it != en; ++it) natives.push_back(it->second);
    }
    for (auto& n : natives) n(payload);
    // A given label is the event's source, not its destination: emitFrom looks for subscriptions
    // that match it. Without one, emitAll sends to all open windows, subscribed or not.
    if (target) emitFrom(*target, e, payload);
    else emitAll(e, payload);
    return Answer::ok();
  }
  return Answer::fail("the event service's operation " + op + " is not enabled");
}

std::optional<Json> Bridge::fileBytes(const std::string& window, std::shared_ptr<FileBlock> file) {
  if (!file || file->size <= kBlockInlineMax) return std::nullopt;
  if (!transport_->carriesBlocks()) return std::nullopt;
  auto token = blocks_->parkFile(window, std::move(file));
  if (!token) return std::nullopt;
  return parkedBlockRef(*token);
}

uint32_t Bridge::subscribe(const std::string& window, const std::optional<std::string>& label,
                           const std::string& event) {
  std::lock_guard lock(mutex_);
  auto& subs = subscriptions_[window];
  uint32_t id;
  // Ids are unique within one window; two windows may hold the same one, so unsubscribe needs the
  // window too.
  do id = text::randomId();
  while (subs.count(id));
  subs[id] = Subscription{label, event};
  return id;
}

void Bridge::unsubscribe(const std::string& window, const std::string& event, uint32_t id) {
  std::lock_guard lock(mutex_);
  auto w = subscriptions_.find(window);
  if (w == subscriptions_.end()) return;
  // An id that belongs to another event is left alone, and an unknown one is ignored.
  if (auto it = w->second.find(id); it != w->second.end() && it->second.event == event) w->second.erase(it);
}

void Bridge::pageChanged(const std::string& window) {
  {
    std::lock_guard lock(mutex_);
    // The new page has to listen again; without this, events would still be sent for listeners of
    // a page that is gone.
    subscriptions_.erase(window);
  }
  // The old page's blocks are of no use to the new one.
  blocks_->dropWindow(window);
}

// A subscription matches when its event is the same and its label is unset or equals the source.
// With source "main", one without a label hears the event and one with label "side" does not.
void Bridge::emitFrom(const std::string& sourceLabel, const std::string& event, const Json& payload) {
  std::vector<std::string> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [window, subs] : subscriptions_) {
      for (const auto& [_, s] : subs) {
        if (s.event == event && (!s.label || *s.label == sourceLabel)) {
          targets.push_back(window);
          // One match is enough: a window gets the event once, however many of its subscriptions
          // fit.
          break;
        }
      }
    }
  }
  // Subscriptions may outlast their window, so targets that are no longer open are skipped.
  const auto live = transport_->windowLabels();
  for (const auto& t : targets)
    if (std::find(live.begin(), live.end(), t) != live.end()) deliver(t, event, sourceLabel, payload);
}

void Bridge::emitAll(const std::string& event, const Json& payload) {
  for (const auto& w : transport_->windowLabels()) deliver(w, event, std::nullopt, payload);
}

void Bridge::deliver(const std::string& window, const std::string& event, const std::optional<std::string>& source,
                     const Json& payload) {
  // An event without a source carries a null windowLabel.
  Json msg{{"event", event}, {"windowLabel", source ? Json(*source) : Json()}, {"payload", payload}};
  transport_->deliver(window, toWireText(std::move(msg)));
}

}  // namespace hm::bridge
