/*
 * Performs one blocking GET with a libcurl easy handle and reports its outcome in an HttpResponse.
 * httpGet keeps a Transfer on its stack and passes it to two callbacks, which curl runs inside
 * curl_easy_perform: onWrite collects the body, onProgress watches for a standstill. Either can
 * end the transfer, and the flag it leaves in the Transfer lets httpGet tell that deliberate stop
 * from a failure of curl's own. statusText stands apart and only turns a status code into readable
 * text.
 */
#include "updater/http.h"

#include <curl/curl.h>

#include <chrono>
#include <climits>
#include <mutex>

namespace hm::updater {
namespace {

// Each httpGet comes through here first; call_once makes concurrent first callers wait until
// curl's process-wide setup has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pointers are borrowed from httpGet's frame and handle, so a Transfer is of use only while
// that call runs.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* req = nullptr;
  HttpResponse* res = nullptr;
  bool rejected = false;  // body of a non-2xx answer: transfer stopped
  bool stalled = false;
  // No real byte count is -1, so the first progress call counts as movement and starts the clock.
  curl_off_t moved = -1;  // bytes up and down at the last movement
  std::chrono::steady_clock::time_point movedAt;
};

// Also called while connecting and during the TLS handshake, so a peer that
// accepts and then stays silent cannot hold the worker for ever.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Both directions are summed: with stallSeconds 60, a total that stays at 1200 (1000 down, 200
  // up) for 60 seconds ends the transfer. Testing for a difference rather than growth lets a
  // counter that starts again count as movement too.
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->movedAt = now;
  } else if (now - t->movedAt >= std::chrono::seconds(t->req->stallSeconds)) {
    t->stalled = true;
    // Any non-zero return makes curl abort the transfer.
    return 1;
  }
  return 0;
}

// Curl takes a return value other than the number of bytes offered as a write error and ends the
// transfer.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->rejected = true;
    return 0;  // stop: the body of a failed answer is of no use
  }
  try {
    t->res->body.append(data, n);
  } catch (const std::bad_alloc&) {
    // An exception must not unwind through curl's C code. Since rejected stays false, httpGet
    // reports this stop as a failed transfer.
    return 0;
  }
  if (t->req->onChunk) {
    // Stays negative when the length is unknown, which onChunk receives as nullopt.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->req->onChunk(n, length >= 0 ? std::optional<uint64_t>(uint64_t(length)) : std::nullopt);
  }
  return n;
}

}  // namespace

HttpResponse httpGet(const HttpRequest& req) {
  globalInit();
  HttpResponse res;
  CURL* curl = curl_easy_init();
  if (!curl) {
    res.error = "the HTTP client could not be created";
    return res;
  }
  Transfer t;
  t.curl = curl;
  t.req = &req;
  t.res = &res;
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  // Zeroed, so an empty first character later shows that curl left no message of its own.
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!req.userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, req.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, req.maxRedirects);
  // Only web addresses, also after a redirect (no file://, ftp:// and the like).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https address never leads to plain http: the check and the download
  // stay on TLS through every redirect.
  const bool secure = req.url.rfind("https://", 0) == 0;
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // No limit on connecting as such (as the bridge's HTTP service); the stall
  // limit below ends a connection attempt or a transfer that does not move.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(INT_MAX));
  if (req.stallSeconds > 0) {
    // Curl calls the progress function only when this option is off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  }
  // Keeps curl from using signals for its timeouts, which is not thread-safe.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!req.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  t.movedAt = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &res.status);
  // A 404 with a body ends in CURLE_WRITE_ERROR because onWrite refused it, yet the server did
  // answer: transferOk is true, status is 404 and the body is empty. A write error without
  // rejected, such as running out of memory, is a failure.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.rejected)) {
    res.transferOk = true;
    if (t.rejected) res.body.clear();
  } else {
    res.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // For a stall, curl's own text would only mention an aborting callback, so it is replaced.
    if (t.stalled)
      res.error = "no data moved for " + std::to_string(req.stallSeconds) + " seconds";
    else if (rc == CURLE_UNSUPPORTED_PROTOCOL && secure)
      res.error = "refused a redirect from https to another scheme (" + res.error + ")";
    // Drops a partly received body, so a failed transfer never hands out truncated data.
    res.body.clear();
  }
  // Curl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return res;
}

std::string statusText(long status) {
  const char* reason = "";
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    default: break;
  }
  std::string s = std::to_string(status);
  // A code outside the table gives the number alone: 418 becomes "418", and 0 becomes "0".
  if (*reason) s += std::string(" ") + reason;
  return s;
}

}  // namespace hm::updater
