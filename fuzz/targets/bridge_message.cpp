// A page's message to the host as the bridge decodes it: the wire text (JSON
// line plus Base64 byte blocks), the {"cmd", "args"} envelope, every kind of
// argument decoding, the built-in event service, and the origin check of the
// sending page. A refusal must be a CallError (its text goes to the page);
// any other exception is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "bridge/args.h"
#include "bridge/base64.h"
#include "bridge/bridge.h"
#include "bridge/wire.h"
#include "check.h"

using namespace hm::bridge;

namespace {

struct NoWindows : Transport {
  void setIncoming(Incoming) override {}
  void setPageChanged(PageChanged) override {}
  void setOrigin(const std::string&, OriginCheck) override {}
  void deliver(const std::string&, std::string eventJson) override { FUZZ_CHECK(!eventJson.empty()); }
  std::vector<std::string> windowLabels() override { return {"main", "other"}; }
};

template <typename F>
void refusalOnly(F&& f) {
  try {
    f();
  } catch (const CallError& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
  } catch (const std::exception& e) {
    std::fprintf(stderr, "not a CallError: %s\n", e.what());
    FUZZ_CHECK(false);
  }
}

void decodeArgs(const Json& args, const std::string& command) {
  refusalOnly([&] {
    Args a(args, command);
    for (const char* name : {"a", "event", "eventId", "bytes", "list", "map", "n"}) {
      refusalOnly([&] { (void)a.string(name); });
      refusalOnly([&] { (void)a.optString(name); });
      refusalOnly([&] { (void)a.boolean(name, false); });
      refusalOnly([&] { (void)a.integer(name); });
      refusalOnly([&] { (void)a.u32(name); });
      refusalOnly([&] { (void)a.optU32(name); });
      refusalOnly([&] { (void)a.number(name); });
      refusalOnly([&] { (void)a.optStringMap(name); });
      refusalOnly([&] { (void)a.stringList(name); });
      refusalOnly([&] {
        if (auto bytes = a.optBytes(name)) {
          // Bytes come back unchanged through the wire form.
          std::string reason;
          auto again = bytesFromJson(bytesToJson(*bytes), &reason);
          FUZZ_CHECK(again && *again == *bytes);
        }
      });
      (void)a.raw(name);
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<Bridge> bridge = [] {
    auto b = Bridge::create(std::make_shared<NoWindows>());
    b->setOrigin("http://localhost:1420/");
    return b;
  }();
  FuzzedDataProvider in(data, size);
  const std::string pageUrl = in.ConsumeRandomLengthString(128);
  const std::string text = in.ConsumeRemainingBytesAsString();

  (void)bridge->isOwnPage(pageUrl);
  (void)validEventName(pageUrl);

  // Base64 both ways.
  if (auto decoded = base64Decode(pageUrl)) FUZZ_CHECK(base64Decode(base64Encode(*decoded)) == decoded);
  FUZZ_CHECK(base64Decode(base64Encode(pageUrl)) == pageUrl);

  Json msg;
  try {
    msg = parseWireText(text);
  } catch (const CallError&) {
    return 0;
  }
  // What the host writes, it reads back as the same value.
  FUZZ_CHECK(parseWireText(toWireText(msg)) == msg);

  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return 0;
  Call call{msg["cmd"].get<std::string>(), "main", msg.contains("args") ? msg["args"] : Json::object()};
  if (call.args.is_null()) call.args = Json::object();
  decodeArgs(call.args, call.command);
  decodeArgs(call.args, "");
  // Only the event service is registered: other commands are refused.
  const Answer answer = bridge->execute(call);
  bridge->pageChanged("main");  // drops the run's subscriptions
  if (answer.kind == Answer::Kind::Error) FUZZ_CHECK(!answer.error.empty());
  return 0;
}
