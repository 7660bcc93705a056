#pragma once
// The types that commands and the services share with the bridge.
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace hm::bridge {

using Json = nlohmann::ordered_json;  // members keep their order on the wire

// The one answer of a command call: a JSON value, an error text, or (for
// failures that the caller is never told about) no answer at all.
struct Answer {
  enum class Kind { Value, Error, None };
  Kind kind = Kind::Value;
  Json value;
  std::string error;

  static Answer ok(Json v = nullptr) { return {Kind::Value, std::move(v), {}}; }
  static Answer fail(std::string e) { return {Kind::Error, nullptr, std::move(e)}; }
  static Answer none() { return {Kind::None, nullptr, {}}; }
};

// One command call from a page.
struct Call {
  std::string command;      // as sent, never trimmed
  std::string windowLabel;  // the calling window
  // The arguments object. Owned by this one call, so a handler may move a big
  // value (a body of bytes) out of it instead of copying it.
  mutable Json args;
};

// Host-side emission of events into pages.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // From one window: to every window subscribed to the name for all windows
  // or for that window's label.
  virtual void emitFrom(const std::string& sourceLabel, const std::string& event, const Json& payload) = 0;
  // To every window, whatever their subscriptions.
  virtual void emitAll(const std::string& event, const Json& payload) = 0;
};

// The handler of the program's own commands. Runs as its own task on the
// pool and may block for as long as the command lasts.
using OwnCommandHandler = std::function<Answer(const Call&, Emitter&)>;

}  // namespace hm::bridge
