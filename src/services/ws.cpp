// hm:ws|query: one question to a device's WebSocket interface, asked by the
// host so that the reply is limited while it is read (the page's own
// WebSocket buffers a whole frame, however large, before the page sees it).
#include "bridge/args.h"
#include "bridge/bridge.h"
#include "core/origin.h"
#include "core/text.h"
#include "net/http_client.h"
#include "net/ws_query.h"
#include "services/services.h"

namespace hm::services {
using namespace hm::bridge;

namespace {

constexpr uint32_t kMaxTimeoutMs = 60'000;
constexpr size_t kMaxTextBytes = 64 * 1024;

// A ws: address whose host and port pass the HTTP scope, as a device's do.
std::string checkedWsUrl(HostContext& host, const std::string& url) {
  if (const auto o = originOf(url); !o || o->scheme != "ws")
    throw CallError("invalid value: " + describe(url) + ", expected a ws:// address");
  std::string norm;
  try {
    norm = net::normaliseUrl(url);
  } catch (const net::HttpError& e) {
    throw CallError(e.what());
  }
  if (norm.rfind("ws://", 0) != 0 || !host.httpScope.admits("http" + norm.substr(2)))
    throw CallError("url not allowed on the configured scope: " + url);
  return norm;
}

Answer wsService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  if (op != "query") throw CallError("the ws service's operation " + op + " is not enabled");
  Args a(call.args, "");
  net::WsQuery q;
  const std::string url = a.string("url");
  q.text = a.string("text");
  if (q.text.size() > kMaxTextBytes) throw CallError("invalid value: the text to send is larger than 64 KiB");
  if (auto t = a.optU32("timeoutMs")) {
    if (*t == 0 || *t > kMaxTimeoutMs)
      throw CallError("invalid value: timeoutMs " + std::to_string(*t) + ", expected 1 to " +
                      std::to_string(kMaxTimeoutMs));
    q.timeoutMs = *t;
  }
  q.url = checkedWsUrl(host, url);
  try {
    net::WsReply r = net::wsQuery(q);
    if (r.binary) return Answer::ok(Json{{"binary", bytesToJson(r.data)}});
    return Answer::ok(Json{{"text", text::toValidUtf8(r.data)}});
  } catch (const net::WsError& e) {
    throw CallError(e.what());
  }
}

}  // namespace

void registerWsService(Bridge& bridge, std::shared_ptr<HostContext> host) {
  bridge.registerService("ws", withContext(std::move(host), wsService), {"query"});
}

}  // namespace hm::services
