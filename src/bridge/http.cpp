/*
 * Runs HTTP requests for pages through libcurl and offers them as the bridge's "http" service.
 * httpService checks the arguments and builds an HttpRequestSpec; httpPerform runs it to its end
 * on the calling thread, while libcurl's callbacks fill an HttpResult and keep notes in a shared
 * Transfer; the result then goes back as JSON. A page first creates a client, and a request must
 * name one that still exists. Cancelling comes in as a separate call, so HttpClients keeps a flag
 * per window and request id that the progress callback polls.
 */
#include "bridge/http.h"

#include <curl/curl.h>
#include <iconv.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <chrono>
#include <climits>
#include <cstdio>
#include <random>

#include "bridge/args.h"
#include "bridge/bridge.h"
#include "bridge/services.h"

namespace hm::bridge {
namespace {

// curl_global_init is not thread-safe in some libcurl builds, and requests may start on several
// threads at once, so one caller runs it and the others wait.
void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII only: header names and charsets are ASCII, whatever the locale says.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Lives on httpPerform's stack for one request and reaches the callbacks through their user
// pointer. libcurl reports a callback's refusal as a general error code, so the callback leaves
// the reason in a flag here and httpPerform turns it into the message.
struct Transfer {
  const HttpRequestSpec* want;
  HttpResult* result;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection's, for the stall watch
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  bool writeFailed = false;
  bool tooLarge = false;
  uint64_t headerBytes = 0;
  std::chrono::steady_clock::time_point lastUpload{};
  // Stall watch: the byte count last seen moving, and when.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point movedAt{};
  bool stalled = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Counts over the whole transfer: a new status line clears the header list but not this.
  t->headerBytes += size * n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->tooLarge = true;
    return 0;
  }
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->result->headers.clear();  // a new response (after a redirect or 100)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Split at the first colon, so a value may hold more of them: "X-Time: 10:30" becomes "x-time"
    // and "10:30". Lower-case names let httpService find "content-type" by plain comparison.
    t->result->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Returning fewer bytes than were given makes libcurl end the transfer. The limit applies to a
// body kept in memory, not to one written to a file, and 0 means none: with a limit of 100 and 90
// bytes held, a chunk of 10 fits and one of 11 is refused whole.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->out) {
    if (std::fwrite(data, 1, size * n, t->out) != size * n) {
      t->writeFailed = true;
      return 0;
    }
  } else {
    const uint64_t limit = t->want->maxResponseBytes;
    if (limit > 0 && t->result->body.size() + size * n > limit) {
      t->tooLarge = true;
      return 0;
    }
    t->result->body.append(data, size * n);
  }
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t got = std::fread(buf, 1, size * n, t->in);
  // libcurl takes 0 as the end of the body, so a disk error has to be told apart from it.
  if (got == 0 && std::ferror(t->in)) return CURL_READFUNC_ABORT;
  return got;
}

// Bytes handed to the socket that the peer has not acknowledged yet. The send
// buffer can take a whole image at once; a device that drinks it slowly keeps
// acknowledging, one that went silent does not.
curl_off_t unacknowledged(curl_socket_t s) {
#if defined(SIOCOUTQ)
  int queued = 0;
  if (s != CURL_SOCKET_BAD && ioctl(s, SIOCOUTQ, &queued) == 0) return queued;
#else
  (void)s;
#endif
  return 0;
}

int onSocket(void* user, curl_socket_t s, curlsocktype) {
  static_cast<Transfer*>(user)->socket = s;
  return CURL_SOCKOPT_OK;
}

// Forgets a closed socket, so its number, once reused elsewhere, is never asked.
int onCloseSocket(void* user, curl_socket_t s) {
  auto* t = static_cast<Transfer*>(user);
  // Once this callback is set libcurl leaves the closing to it, hence the close below. Closing
  // another socket, such as that of a lost connection attempt, keeps the remembered one.
  if (t->socket == s) t->socket = CURL_SOCKET_BAD;
  return close(s);
}

// A nonzero return aborts the transfer. Cancel is looked at first, so it also works while no data
// flows.
int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->want->cancel && t->want->cancel->load()) return 1;
  if (t->want->uploadProgress && ulNow > 0) {
    // At most ten a second; the caller reports the end itself.
    const auto now = std::chrono::steady_clock::now();
    if (now - t->lastUpload >= std::chrono::milliseconds(100)) {
      t->lastUpload = now;
      t->want->uploadProgress(uint64_t(ulNow), uint64_t(ulTotal));
    }
  }
  if (t->want->stallSeconds > 0) {
    // libcurl calls this at least about once a second, also while nothing moves.
    const auto now = std::chrono::steady_clock::now();
    // Counts bytes the peer has taken, not bytes handed to the socket. With 1000 sent and 400
    // unacknowledged this is 600; when 100 more are acknowledged it becomes 700 and the clock
    // restarts, although libcurl's own count stood still.
    const curl_off_t moved = dlNow + ulNow - unacknowledged(t->socket);
    if (moved != t->moved) {
      t->moved = moved;
      t->movedAt = now;
    } else if (now - t->movedAt >= std::chrono::seconds(t->want->stallSeconds)) {
      t->stalled = true;
      return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
  }
  if (!t->want->progress) return 0;
  if (!t->want->bodyFile.empty()) t->want->progress(uint64_t(ulNow), uint64_t(ulTotal));
  else t->want->progress(uint64_t(dlNow), uint64_t(dlTotal));
  return 0;
}

// Gives an empty string when iconv does not know the charset, which decodeBody takes as the sign
// to fall back.
std::string fromCodeset(const std::string& body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == iconv_t(-1)) return {};
  std::string out;
  out.reserve(body.size());
  char* in = const_cast<char*>(body.data());
  size_t inLeft = body.size();
  char buf[4096];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, o - buf);
    if (r == size_t(-1)) {
      // The output buffer is full and iconv has moved the input pointer on, so the next round
      // continues from there. For a bad byte iconv stays put, and skipping it below keeps the loop
      // from hanging.
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // EILSEQ or EINVAL: replace one byte
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

// Keeps valid UTF-8 and puts U+FFFD for a byte that does not start a valid sequence. It then moves
// on by just that byte, so good text after it survives: 41 C3 28 gives "A", U+FFFD and "(".
std::string lossyUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      const unsigned char c1 = s[i + 1];
      // Sequences of the right shape that UTF-8 still forbids: overlong forms (C0 80), surrogates
      // (ED A0 80) and values above U+10FFFF (F4 90 80 80).
      if (len == 2 && c < 0xC2) ok = false;
      if (len == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) ok = false;
      if (len == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4)) ok = false;
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

uint32_t randomId() {
  static std::mutex m;
  // One generator serves all threads and is not thread-safe itself, hence the lock.
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return std::uniform_int_distribution<uint32_t>{}(gen);
}

}  // namespace

std::string stallText(uint32_t seconds) {
  return "the connection stalled: nothing was sent or received for " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

std::string tooLargeText(uint64_t limit) {
  return "the answer is larger than the limit of " + std::to_string(limit) + " bytes; it was not read further";
}

// Turns a body into UTF-8. From text/html; charset="ISO-8859-1"; x=1 the steps take what follows
// charset=, cut it at the semicolon and strip the quotes, leaving iso-8859-1. Without a charset,
// or with one iconv does not know, the body is read as UTF-8.
std::string decodeBody(const std::string& body, const std::string& contentType) {
  std::string charset;
  const std::string ct = lower(contentType);
  if (auto p = ct.find("charset="); p != std::string::npos) {
    charset = ct.substr(p + 8);
    charset = charset.substr(0, charset.find(';'));
    charset = trim(charset);
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
  }
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    // The name comes from the server, and some iconv implementations read a slash as the start of
    // options such as //TRANSLIT, so names with other characters are not passed on.
    if (charset.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:") == std::string::npos) {
      std::string out = fromCodeset(body, charset);
      if (!out.empty() || body.empty()) return out;
    }
  }
  return lossyUtf8(body);
}

// Throws when libcurl cannot parse the URL. A port that is the scheme's default is dropped, so for
// http a URL with port 80 written out and one without it give the same text to the scope check.
std::string normaliseUrl(const std::string& url) {
  curlInit();
  CURLU* h = curl_url();
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    const std::string why = curl_url_strerror(rc);
    curl_url_cleanup(h);
    throw CallError("invalid URL " + url + ": " + why);
  }
  char* out = nullptr;
  curl_url_get(h, CURLUPART_URL, &out, CURLU_NO_DEFAULT_PORT);
  std::string text = out ? out : url;
  curl_free(out);
  curl_url_cleanup(h);
  return text;
}

// Blocks until the transfer ends. Transport failures, exceeded limits and cancelling throw
// CallError, while an HTTP error status such as 404 is a normal result for the caller to judge.
// The curl handle, header list and files are released by hand, so an early throw has to free what
// exists by then.
HttpResult httpPerform(const HttpRequestSpec& want) {
  curlInit();
  HttpResult result;
  Transfer t{&want, &result};
  CURL* c = curl_easy_init();
  if (!c) throw CallError("cannot start an HTTP request");
  char err[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  // No content type of our own for a raw body, and no 100-continue round trip.
  bool hasType = false;
  for (const auto& [k, v] : want.headers) {
    if (lower(k) == "content-type") hasType = true;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // In a libcurl header list, a name with nothing after the colon removes the header libcurl would
  // add itself.
  if (!hasType) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, want.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is the answer: following it would send the request (a POST's
  // body too) to an address nobody checked.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // No overall time limit: a firmware upload may take long. Only a stall
  // limit, when asked for, ends a transfer that no longer moves.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(INT_MAX));
  // 0 switches the overall limit off, but for the connect timeout it would mean libcurl's default
  // of 300 seconds, hence the large number above.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl calls onProgress only while NOPROGRESS is 0, so whatever that callback looks after
  // must be listed here, or it would silently not run.
  const bool watch = want.progress || want.uploadProgress || want.cancel || want.stallSeconds > 0;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, watch ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &t);
  t.movedAt = std::chrono::steady_clock::now();

  const std::string method = want.method.empty() ? "GET" : want.method;
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // UPLOAD makes the method PUT and POSTFIELDS makes it POST; CUSTOMREQUEST then replaces just the
  // word in the request line. A body file wins over a body in memory.
  if (!want.bodyFile.empty()) {
    t.in = std::fopen(want.bodyFile.c_str(), "rb");
    if (!t.in) {
      // Saved first, because the cleanup calls may change errno.
      const int e = errno;
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
      throw CallError(osFailure(want.bodyFile, e));
    }
    std::fseek(t.in, 0, SEEK_END);
    const long size = std::ftell(t.in);
    std::fseek(t.in, 0, SEEK_SET);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (want.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(want.body->size()));
    // libcurl keeps this pointer without copying the bytes, so want.body must stay alive until the
    // transfer is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, want.body->data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // an empty body still says so (Content-Length: 0)
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET" && method != "HEAD") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!want.responseFile.empty()) {
    t.out = std::fopen(want.responseFile.c_str(), "wb");
    if (!t.out) {
      const int e = errno;
      if (t.in) std::fclose(t.in);
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
      throw CallError(osFailure(want.responseFile, e));
    }
  }

  const CURLcode rc = curl_easy_perform(c);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // The text belongs to the handle, so it is copied before the cleanup below frees it.
  result.url = effective ? effective : want.url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  if (t.in) std::fclose(t.in);
  bool closeFailed = false;
  // Buffered data may reach the disk only now, so a full disk can show up here after fwrite
  // reported success.
  if (t.out) closeFailed = std::fclose(t.out) != 0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (t.writeFailed || closeFailed) throw CallError(osFailure(want.responseFile, errno ? errno : EIO));
  // A callback's refusal also sets rc, so the specific reasons are checked before the general one.
  // Cancel counts even when the transfer had already finished: its result is dropped.
  if (want.cancel && want.cancel->load()) throw CallError(kCancelled);
  if (t.tooLarge)
    throw CallError(t.headerBytes > kMaxHeaderBytes ? "the answer's headers are larger than the limit of " +
                                                          std::to_string(kMaxHeaderBytes) + " bytes"
                                                    : tooLargeText(want.maxResponseBytes));
  if (t.stalled) throw CallError(stallText(want.stallSeconds));
  if (rc != CURLE_OK) throw CallError(err[0] ? std::string(err) : std::string(curl_easy_strerror(rc)));
  return result;
}

uint32_t HttpClients::create(Client c) {
  std::lock_guard lock(mutex_);
  uint32_t id;
  do id = randomId();
  while (clients_.count(id));
  clients_[id] = c;
  return id;
}

std::optional<HttpClients::Client> HttpClients::get(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

bool HttpClients::drop(uint32_t id) {
  std::lock_guard lock(mutex_);
  return clients_.erase(id) > 0;
}

// If a cancel came first, this returns the flag it left, already true, and onProgress aborts at
// its first call. The caller shares ownership, so the flag outlives its entry in requests_.
std::shared_ptr<std::atomic<bool>> HttpClients::startRequest(const std::string& window, uint32_t requestId) {
  std::lock_guard lock(mutex_);
  auto& flag = requests_[{window, requestId}];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

void HttpClients::endRequest(const std::string& window, uint32_t requestId) {
  std::lock_guard lock(mutex_);
  requests_.erase({window, requestId});
}

void HttpClients::cancelRequest(const std::string& window, uint32_t requestId) {
  std::lock_guard lock(mutex_);
  auto& flag = requests_[{window, requestId}];
  // The request has not registered yet, so a set flag is left for startRequest to find. Calls run
  // on different threads, and a cancel that overtakes its request would otherwise be lost.
  if (!flag) flag = std::make_shared<std::atomic<bool>>(true);
  flag->store(true);
}

// Returns the normalised text that the scope admitted, not the page's spelling, so what was
// checked is what gets fetched.
std::string checkedUrl(HostContext& host, const std::string& url) {
  const std::string norm = normaliseUrl(url);
  if (!host.httpScope.admits(norm)) throw CallError("url not allowed on the configured scope: " + url);
  return norm;
}

namespace {

Answer httpService(const std::string& op, const Call& call, Bridge& bridge) {
  HostContext& host = bridge.host();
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
    HttpRequestSpec want;
    want.method = a.optString("method").value_or("GET");
    if (want.method.empty() || want.method.find_first_of(" \t\r\n") != std::string::npos)
      throw CallError("invalid value: " + describe(want.method) + ", expected an HTTP method");
    const std::string url = a.string("url");
    if (auto h = a.optStringMap("headers"))
      for (auto& [k, v] : *h) {
        // A line break would end the header early and start another one.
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
    if (auto file = a.optString("bodyFile")) {
      if (want.body) throw CallError("invalid args: give either body or bodyFile, not both");
      // Goes into want.body rather than want.bodyFile, so the progress events and bodySize below
      // work the same for both.
      want.body = sharedFileBytes(host, *file);
    }
    if (auto s = a.optU32("stallSeconds")) want.stallSeconds = *s;
    if (const Json* m = a.raw("maxResponseBytes")) {
      // 0 is refused because onBody takes it as no limit. The upper bound is half the largest
      // bridge message, 134217728 bytes.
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
        // Holding bridge by reference is enough: the callback runs inside httpPerform and just
        // after it, both within this call.
        want.uploadProgress = [&bridge, window, id = *requestId](uint64_t sent, uint64_t total) {
          bridge.emitFrom(window, kUploadProgressEvent, Json{{"requestId", id}, {"sent", sent}, {"total", total}});
        };
      }
    }
    // Removes the flag however the request ends, also when httpPerform throws. A set flag left
    // behind would abort a later request with the same id at once.
    struct EndRequest {
      HttpClients& clients;
      std::string window;
      std::optional<uint32_t> id;
      ~EndRequest() {
        if (id) clients.endRequest(window, *id);
      }
    } end{*host.httpClients, window, requestId};
    const uint64_t bodySize = want.body ? want.body->size() : 0;
    HttpResult r = httpPerform(want);
    // onProgress skips reports that come too close together and may miss the last one, so this
    // brings the page to the full size. A failed request throws before it.
    if (want.uploadProgress) want.uploadProgress(bodySize, bodySize);
    Json headers = Json::object();
    Json raw = Json::object();
    std::string contentType;
    for (const auto& [k, v] : r.headers) {
      // headers keeps the last value of a repeated name and rawHeaders all of them: set-cookie
      // with a=1 and b=2 gives "b=2" in the first and ["a=1","b=2"] in the second.
      headers[k] = v;
      raw[k].push_back(v);
      if (k == "content-type") contentType = v;
    }
    Json data = responseType == "text" ? Json(decodeBody(r.body, contentType)) : bytesToJson(r.body);
    return Answer::ok(Json{{"url", r.url}, {"status", r.status}, {"headers", std::move(headers)},
                           {"rawHeaders", std::move(raw)}, {"data", std::move(data)}});
  }
  throw CallError("the http service's operation " + op + " is not enabled");
}

}  // namespace

void registerHttpService(Bridge& bridge) {
  // An HttpClients the host already has is kept, along with its clients and cancel flags.
  if (!bridge.host().httpClients) bridge.host().httpClients = std::make_shared<HttpClients>();
  bridge.registerService("http", httpService);
}

}  // namespace hm::bridge
