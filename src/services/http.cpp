/*
 * Serves the page's http calls: it hands out client ids, takes cancels, and runs requests through
 * the shared HTTP client. A request has its arguments, client and URL checked first, is then
 * entered in HttpClients under its window and request id, performed while the caller waits, and
 * answered as JSON. HttpClients is shared between calls that may overlap, so its maps are guarded
 * by one mutex. The flag that startRequest returns travels inside the request, and cancelRequest
 * sets that same flag.
 */
#include "services/http.h"

#include "bridge/args.h"
#include "bridge/bridge.h"
#include "services/services.h"
#include "core/text.h"

namespace hm::services {
using namespace hm::bridge;

net::HttpResponse httpPerform(const net::HttpRequest& want) {
  // Only net::HttpError is translated; any other exception passes through as it is.
  try {
    return net::perform(want);
  } catch (const net::HttpError& e) {
    throw CallError(e.what());
  }
}

// The lock is held across both the search for a free id and the insert, so two calls at once
// cannot end up with the same id.
uint32_t HttpClients::create(Client c) {
  std::lock_guard lock(mutex_);
  uint32_t id;
  do id = text::randomId();
  while (clients_.count(id));
  clients_[id] = c;
  return id;
}

// Client has no fields, so what a caller learns is whether the id is still registered.
std::optional<HttpClients::Client> HttpClients::get(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

// Returns false for an unknown id; the drop_client operation ignores that, so dropping twice is
// still answered with ok.
bool HttpClients::drop(uint32_t id) {
  std::lock_guard lock(mutex_);
  return clients_.erase(id) > 0;
}

// The caller must already hold mutex_, which cannot be locked twice by one thread. With the
// default lifetime, a cancel aged 29 s is kept and one aged exactly 30 s goes.
void HttpClients::dropExpiredCancels(std::chrono::steady_clock::time_point now) {
  std::erase_if(pendingCancels_, [&](const auto& p) { return now - p.second >= pendingCancelLifetime; });
}

std::shared_ptr<std::atomic<bool>> HttpClients::startRequest(const std::string& window, uint32_t requestId) {
  std::lock_guard lock(mutex_);
  // Stale cancels must go before the lookup below, or an old one could stop a new request that
  // reuses its id.
  dropExpiredCancels(std::chrono::steady_clock::now());
  const Key key{window, requestId};
  // An id that is already in flight gets its existing flag back.
  auto& flag = requests_[key];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  // Erasing the waiting cancel uses it up, so it stops one request and not the next with the same
  // id.
  if (pendingCancels_.erase(key)) flag->store(true);
  return flag;
}

// The running request holds its own shared_ptr, so its flag outlives the map entry.
void HttpClients::endRequest(const std::string& window, uint32_t requestId) {
  std::lock_guard lock(mutex_);
  requests_.erase({window, requestId});
}

// A cancel for a request that has already ended also lands in pendingCancels_, and stays until it
// is used or expires.
void HttpClients::cancelRequest(const std::string& window, uint32_t requestId) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  dropExpiredCancels(now);
  const Key key{window, requestId};
  if (auto it = requests_.find(key); it != requests_.end()) it->second->store(true);
  else pendingCancels_[key] = now;
}

// The scope is matched against the normalised URL, and callers must send the returned form, so
// that what was checked is what is requested. The error quotes the URL as the page wrote it.
std::string checkedUrl(HostContext& host, const std::string& url) {
  std::string norm;
  try {
    norm = net::normaliseUrl(url);
  } catch (const net::HttpError& e) {
    throw CallError(e.what());
  }
  if (!host.httpScope.admits(norm)) throw CallError("url not allowed on the configured scope: " + url);
  return norm;
}

namespace {

Answer httpService(const std::string& op, const Call& call, Bridge& bridge, HostContext& host) {
  Args a(call.args, "");
  if (op == "create_client") {
    // "maxRedirections" is accepted and has no effect: redirects are never followed.
    (void)a.optU32("maxRedirections");
    return Answer::ok(host.httpClients->create({}));
  }
  if (op == "cancel") {
    host.httpClients->cancelRequest(call.windowLabel, a.u32("requestId"));
    return Answer::ok();
  }
  if (op == "drop_client") {
    host.httpClients->drop(a.u32("clientId"));
    return Answer::ok();
  }
  if (op == "request") {
    const uint32_t id = a.u32("clientId");
    net::HttpRequest want;
    want.method = a.optString("method").value_or("GET");
    // The method is part of the request line, where a space or line break would split it.
    if (want.method.empty() || want.method.find_first_of(" \t\r\n") != std::string::npos)
      throw CallError("invalid value: " + describe(want.method) + ", expected an HTTP method");
    const std::string url = a.string("url");
    if (auto h = a.optStringMap("headers"))
      for (auto& [k, v] : *h) {
        // A line break would end the header early and turn the remainder into further headers;
        // joining name and value tests both at once.
        if ((k + v).find_first_of("\r\n") != std::string::npos) throw CallError("invalid value: header with a line break");
        want.headers.emplace_back(k, v);
      }
    want.body = Args::takeSharedBytes(call.args, "body");
    const std::string responseType = a.optString("responseType").value_or("text");
    if (responseType != "text" && responseType != "binary")
      throw CallError("invalid value: " + describe(responseType) + ", expected one of: text, binary");
    auto client = host.httpClients->get(id);
    if (!client) throw CallError(kHttpClientGone);
    want.url = checkedUrl(host, url);
    // The file is read after the client and URL have passed, so a request refused for those costs
    // no file read.
    if (auto file = a.optString("bodyFile")) {
      if (want.body) throw CallError("invalid args: give either body or bodyFile, not both");
      want.body = sharedFileBytes(host, *file);
    }
    if (auto s = a.optU32("stallSeconds")) want.stallSeconds = *s;
    if (const Json* m = a.raw("maxResponseBytes")) {
      // The unsigned test also rejects negative numbers, fractions and strings, before get reads
      // the value.
      if (!m->is_number_unsigned() || m->get<uint64_t>() == 0 || m->get<uint64_t>() > kMaxMessageBytes / 2)
        throw CallError("invalid value: " + describe(*m) + ", expected a size from 1 to " +
                        std::to_string(kMaxMessageBytes / 2) + " bytes");
      want.maxResponseBytes = m->get<uint64_t>();
    }
    // The page's id for this request: its progress events name it, and a
    // cancel call finds the request by it.
    const auto requestId = a.optU32("requestId");
    const std::string window = call.windowLabel;
    if (requestId) {
      want.cancel = host.httpClients->startRequest(window, *requestId);
      if (a.boolean("uploadProgress", false) && want.body) {
        want.uploadProgress = [&bridge, window, id = *requestId](uint64_t sent, uint64_t total) {
          bridge.emitFrom(window, kUploadProgressEvent, Json{{"requestId", id}, {"sent", sent}, {"total", total}});
        };
      }
    }
    // Removes the registration on a normal return and also when httpPerform throws. It does
    // nothing for a request without an id.
    struct EndRequest {
      HttpClients& clients;
      std::string window;
      std::optional<uint32_t> id;
      ~EndRequest() {
        if (id) clients.endRequest(window, *id);
      }
    } end{*host.httpClients, window, requestId};
    const uint64_t bodySize = want.body ? want.body->size() : 0;
    net::HttpResponse r = httpPerform(want);
    // Reports sent equal to total, for example 500 of 500. A request that threw never gets here
    // and sends no closing event.
    if (want.uploadProgress) want.uploadProgress(bodySize, bodySize);
    Json headers = Json::object();
    Json raw = Json::object();
    std::string contentType;
    // For a repeated header, "headers" keeps the last value and "rawHeaders" keeps all in order:
    // set-cookie sent as a=1 and then b=2 gives "b=2" and ["a=1", "b=2"].
    for (const auto& [k, v] : r.headers) {
      headers[k] = v;
      raw[k].push_back(v);
      if (k == "content-type") contentType = v;
    }
    Json data = responseType == "text" ? Json(net::decodeBody(r.body, contentType)) : bytesToJson(r.body);
    return Answer::ok(Json{{"url", r.url}, {"status", r.status}, {"headers", std::move(headers)},
                           {"rawHeaders", std::move(raw)}, {"data", std::move(data)}});
  }
  throw CallError("the http service's operation " + op + " is not enabled");
}

}  // namespace

void registerHttpService(Bridge& bridge, std::shared_ptr<HostContext> host) {
  // An HttpClients already in the context is kept, with its ids and running requests. This has to
  // happen before host is moved from on the next line.
  if (!host->httpClients) host->httpClients = std::make_shared<HttpClients>();
  bridge.registerService("http", withContext(std::move(host), httpService), {"request"});
}

}  // namespace hm::services
