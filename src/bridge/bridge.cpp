#include "bridge/bridge.h"

#include "bridge/args.h"
#include "bridge/blocks.h"
#include "bridge/wire.h"
#include "core/text.h"
#include "core/task_pool.h"
#include "logging/log.h"

namespace hm::bridge {
namespace {

struct Origin {
  std::string scheme, host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Calls that wait on the network or a device for as long as it takes: each
// gets a thread of its own instead of a pool worker.
bool waitsOnTheNetwork(const std::string& cmd) {
  return cmd == "hm:http|request" || cmd == "hm:ws|query" || cmd.rfind("plugin:upload|", 0) == 0 ||
         (cmd.rfind("hm:", 0) != 0 && cmd.rfind("plugin:", 0) != 0);
}

// The command name of a message text, without reading the whole JSON: the
// page's writer puts "cmd" first. Anything else reads as a short call.
std::string peekCommand(const std::string& text) {
  static const std::string head = "{\"cmd\":\"";
  if (text.compare(0, head.size(), head) != 0) return {};
  const size_t end = text.find('"', head.size());
  if (end == std::string::npos || end - head.size() > 256) return {};
  const std::string name = text.substr(head.size(), end - head.size());
  return name.find('\\') == std::string::npos ? name : std::string();
}

// scheme://[userinfo@]host[:port][/...]; nullopt for anything else.
std::optional<Origin> parseOrigin(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = text::lower(url.substr(0, sep));
  size_t end = url.find_first_of("/?#", sep + 3);
  std::string authority = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    o.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.rfind(':');
    o.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  o.host = text::lower(o.host);
  if (o.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    o.port = std::stoi(portText);
  } else if (o.scheme == "http") {
    o.port = 80;
  } else if (o.scheme == "https") {
    o.port = 443;
  }
  return o;
}

std::string replyText(Answer a, const BlockPark& park = {}) {
  if (a.kind == Answer::Kind::Error) return toWireText(Json{{"ok", false}, {"error", a.error}});
  Json reply{{"ok", true}, {"value", nullptr}};
  reply["value"] = std::move(a.value);
  return toWireText(std::move(reply), park);
}

}  // namespace

bool validEventName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(asciiAlnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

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
  const auto want = parseOrigin(origin);
  const auto have = parseOrigin(pageUrl);
  return want && have && *want == *have;
}

void Bridge::setOwnCommandHandler(OwnCommandHandler handler) {
  std::lock_guard lock(mutex_);
  own_ = std::move(handler);
}

void Bridge::registerService(const std::string& name, Handler handler) {
  std::lock_guard lock(mutex_);
  services_[name] = std::move(handler);
}

void Bridge::registerPlugin(const std::string& name, Handler handler) {
  std::lock_guard lock(mutex_);
  plugins_[name] = std::move(handler);
}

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
      auto bytes = transport_->takeSharedBlock(sender.windowLabel, token);
      if (!bytes) throw CallError(std::string("cannot read the bytes this call sent: ") + kUnknownBlock);
      return bytes;
    });
  } catch (const std::exception& e) {
    refuse(e.what());
    return;
  }
  auto self = shared_from_this();
  const bool waiting = waitsOnTheNetwork(peekCommand(message));
  auto task = [self, label = sender.windowLabel, message = std::move(message), taken = std::move(taken),
               reply = std::move(reply)]() mutable {
    Transport& transport = *self->transport_;
    Answer answer;
    BytePins pins;  // shared bytes the call refers to, held until it has answered
    try {
      Json msg = parseWireText(message, std::move(taken), &pins);
      message.clear();
      message.shrink_to_fit();
      if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
        throw CallError("malformed bridge message: expected {\"cmd\": string, \"args\": object}");
      Call call{msg["cmd"].get<std::string>(), label, msg.contains("args") ? std::move(msg["args"]) : Json::object()};
      if (call.args.is_null()) call.args = Json::object();
      answer = self->execute(call);
    } catch (const std::exception& e) {
      answer = Answer::fail(e.what());
    }
    // Released before the answer goes out: whoever sees the answer sees the call's bytes gone.
    pins.clear();
    if (answer.kind == Answer::Kind::None) {
      if (reply.abandon) reply.abandon();
    } else if (reply.send) {
      reply.send(replyText(std::move(answer),
                           [&](std::string& bytes) { return transport.parkBlock(label, bytes); }));
    }
  };
  if (waiting) spawnWaiting(std::move(task));
  else spawn(std::move(task));
}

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
        if (auto it = plugins_.find(name); it != plugins_.end()) h = it->second;
      }
      if (!h) return Answer::fail("plugin " + name + " not found");
      return h(cmd.substr(bar + 1), call, *this);
    }
    if (cmd.rfind("hm:", 0) == 0) {
      const size_t bar = cmd.find('|');
      const std::string service = cmd.substr(3, bar == std::string::npos ? std::string::npos : bar - 3);
      const std::string op = bar == std::string::npos ? std::string() : cmd.substr(bar + 1);
      if (service == "event") return eventService(op, call);
      Handler h;
      {
        std::lock_guard lock(mutex_);
        if (auto it = services_.find(service); it != services_.end()) h = it->second;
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
    if (target) emitFrom(*target, e, payload);
    else emitAll(e, payload);
    return Answer::ok();
  }
  return Answer::fail("the event service's operation " + op + " is not enabled");
}

std::optional<Json> Bridge::fileBytes(const std::string& window, std::shared_ptr<FileBlock> file) {
  if (!file || file->size <= kBlockInlineMax) return std::nullopt;
  auto token = transport_->parkFileBlock(window, std::move(file));
  if (!token) return std::nullopt;
  return parkedBlockRef(*token);
}

uint32_t Bridge::subscribe(const std::string& window, const std::optional<std::string>& label,
                           const std::string& event) {
  std::lock_guard lock(mutex_);
  auto& subs = subscriptions_[window];
  uint32_t id;
  do id = text::randomId();
  while (subs.count(id));
  subs[id] = Subscription{label, event};
  return id;
}

void Bridge::unsubscribe(const std::string& window, const std::string& event, uint32_t id) {
  std::lock_guard lock(mutex_);
  auto w = subscriptions_.find(window);
  if (w == subscriptions_.end()) return;
  if (auto it = w->second.find(id); it != w->second.end() && it->second.event == event) w->second.erase(it);
}

void Bridge::pageChanged(const std::string& window) {
  std::lock_guard lock(mutex_);
  subscriptions_.erase(window);
}

void Bridge::emitFrom(const std::string& sourceLabel, const std::string& event, const Json& payload) {
  std::vector<std::string> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [window, subs] : subscriptions_) {
      for (const auto& [_, s] : subs) {
        if (s.event == event && (!s.label || *s.label == sourceLabel)) {
          targets.push_back(window);
          break;
        }
      }
    }
  }
  const auto live = transport_->windowLabels();
  for (const auto& t : targets)
    if (std::find(live.begin(), live.end(), t) != live.end()) deliver(t, event, sourceLabel, payload);
}

void Bridge::emitAll(const std::string& event, const Json& payload) {
  for (const auto& w : transport_->windowLabels()) deliver(w, event, std::nullopt, payload);
}

void Bridge::deliver(const std::string& window, const std::string& event, const std::optional<std::string>& source,
                     const Json& payload) {
  Json msg{{"event", event}, {"windowLabel", source ? Json(*source) : Json()}, {"payload", payload}};
  transport_->deliver(window, toWireText(std::move(msg)));
}

}  // namespace hm::bridge
