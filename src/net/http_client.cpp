#include "net/http_client.h"

#include <curl/curl.h>
#include <iconv.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/text.h"

namespace hm::net {
namespace {

void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string fileFailure(const std::string& path, int err) { return "path: " + path + ": " + std::strerror(err); }

bool success(long status) { return status >= 200 && status <= 299; }

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* want;
  HttpResponse* result;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection's, for the stall watch
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  bool writeFailed = false;
  bool tooLarge = false;
  bool rejected = false;  // an answer outside 2xx whose body was not wanted
  uint64_t headerBytes = 0;
  std::chrono::steady_clock::time_point lastUpload{};
  // Stall watch: the byte count last seen moving, and when.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point movedAt{};
  bool stalled = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->headerBytes += size * n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->tooLarge = true;
    return 0;
  }
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->result->headers.clear();  // a new response (after a redirect or 100)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    t->result->headers.emplace_back(text::lower(text::trim(line.substr(0, colon))), text::trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->want->bodyOnlyOnSuccess) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status)) {
      t->rejected = true;
      return 0;  // stop: the body of a failed answer is of no use
    }
  }
  if (t->out) {
    if (std::fwrite(data, 1, size * n, t->out) != size * n) {
      t->writeFailed = true;
      return 0;
    }
  } else {
    const uint64_t limit = t->want->maxResponseBytes;
    if (limit > 0 && t->result->body.size() + size * n > limit) {
      t->tooLarge = true;
      return 0;  // stops the transfer: nothing more is read
    }
    try {
      // An announced length (already checked against the limit) is held in
      // one piece, not in a string that doubles past it.
      if (t->result->body.empty()) {
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0 && limit > 0 && uint64_t(length) <= limit) t->result->body.reserve(size_t(length));
      }
      t->result->body.append(data, size * n);
    } catch (const std::bad_alloc&) {
      return 0;  // libcurl then reports a write failure
    }
  }
  if (t->want->onChunk) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->want->onChunk(size * n, length >= 0 ? std::optional<uint64_t>(uint64_t(length)) : std::nullopt);
  }
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t got = std::fread(buf, 1, size * n, t->in);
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
  if (t->socket == s) t->socket = CURL_SOCKET_BAD;
  return close(s);
}

// libcurl calls this at least about once a second, also while connecting,
// during the TLS handshake and while nothing moves.
int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->want->cancel && t->want->cancel->load()) return 1;
  if (t->want->uploadProgress && ulNow > 0) {
    // At most four a second (a progress ring shows no more; ten uploads side
    // by side would otherwise keep the page busy); the caller reports the end.
    const auto now = std::chrono::steady_clock::now();
    if (now - t->lastUpload >= std::chrono::milliseconds(250)) {
      t->lastUpload = now;
      t->want->uploadProgress(uint64_t(ulNow), uint64_t(ulTotal));
    }
  }
  if (t->want->stallSeconds > 0) {
    const auto now = std::chrono::steady_clock::now();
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
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // EILSEQ or EINVAL: replace one byte
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

// Frees what one perform() holds, whichever way it leaves.
struct Handles {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::FILE* in = nullptr;
  ~Handles() {
    if (in) std::fclose(in);
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::string stallText(uint32_t seconds) {
  return "the connection stalled: nothing was sent or received for " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

std::string tooLargeText(uint64_t limit) {
  return "the answer is larger than the limit of " + std::to_string(limit) + " bytes; it was not read further";
}

std::string decodeBody(const std::string& body, const std::string& contentType) {
  std::string charset;
  const std::string ct = text::lower(contentType);
  if (auto p = ct.find("charset="); p != std::string::npos) {
    charset = ct.substr(p + 8);
    charset = charset.substr(0, charset.find(';'));
    charset = text::trim(charset);
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
  }
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (charset.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:") == std::string::npos) {
      std::string out = fromCodeset(body, charset);
      if (!out.empty() || body.empty()) return out;
    }
  }
  return text::toValidUtf8(body);
}

std::string normaliseUrl(const std::string& url) {
  curlInit();
  CURLU* h = curl_url();
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    const std::string why = curl_url_strerror(rc);
    curl_url_cleanup(h);
    throw HttpError(HttpError::Kind::Transport, "invalid URL " + url + ": " + why);
  }
  char* out = nullptr;
  curl_url_get(h, CURLUPART_URL, &out, CURLU_NO_DEFAULT_PORT);
  std::string normalised = out ? out : url;
  curl_free(out);
  curl_url_cleanup(h);
  return normalised;
}

HttpResponse perform(const HttpRequest& want) {
  curlInit();
  HttpResponse result;
  Transfer t{nullptr, &want, &result};
  Handles h;
  CURL* c = h.curl = t.curl = curl_easy_init();
  if (!c) throw HttpError(HttpError::Kind::Transport, "cannot start an HTTP request");
  char err[CURL_ERROR_SIZE] = {0};
  // No content type of our own for a raw body, and no 100-continue round trip.
  bool hasType = false;
  for (const auto& [k, v] : want.headers) {
    if (text::lower(k) == "content-type") hasType = true;
    h.headers = curl_slist_append(h.headers, (k + ": " + v).c_str());
  }
  if (!hasType) h.headers = curl_slist_append(h.headers, "Content-Type:");
  h.headers = curl_slist_append(h.headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, want.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only web addresses, also after a redirect (no file://, ftp:// and the like).
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool secure = want.url.rfind("https://", 0) == 0;
  if (want.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, want.maxRedirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  } else {
    // A redirect is the answer: following it would send the request (a
    // POST's body too) to an address nobody checked.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // No overall time limit: a firmware upload may take long. Only a stall
  // limit, when asked for, ends a transfer that no longer moves.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(INT_MAX));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!want.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, want.userAgent.c_str());
  if (!want.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, want.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const bool watch = want.progress || want.uploadProgress || want.cancel || want.stallSeconds > 0;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, watch ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &t);
  t.movedAt = std::chrono::steady_clock::now();

  const std::string method = want.method.empty() ? "GET" : want.method;
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!want.bodyFile.empty()) {
    t.in = h.in = std::fopen(want.bodyFile.c_str(), "rb");
    if (!t.in) throw HttpError(HttpError::Kind::File, fileFailure(want.bodyFile, errno));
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
  if (want.responseFd >= 0) {
    // The caller's own new file: written through the descriptor it opened,
    // never reopened by name (the name could meanwhile lead elsewhere).
    const int fd = ::dup(want.responseFd);
    t.out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!t.out) {
      const int e = errno;
      if (fd >= 0) ::close(fd);
      throw HttpError(HttpError::Kind::File, fileFailure(want.responseFile, e));
    }
  } else if (!want.responseFile.empty()) {
    t.out = std::fopen(want.responseFile.c_str(), "wb");
    if (!t.out) throw HttpError(HttpError::Kind::File, fileFailure(want.responseFile, errno));
  } else if (want.maxResponseBytes > 0 && method != "HEAD") {
    // An announced length past the limit ends the transfer before its body
    // (a HEAD answer announces a body it never sends: libcurl would refuse it too).
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(want.maxResponseBytes));
  }

  const CURLcode rc = curl_easy_perform(c);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  result.url = effective ? effective : want.url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  bool closeFailed = false;
  if (t.out) closeFailed = std::fclose(t.out) != 0;
  using Kind = HttpError::Kind;
  if (t.writeFailed || closeFailed) throw HttpError(Kind::File, fileFailure(want.responseFile, errno ? errno : EIO));
  if (want.cancel && want.cancel->load()) throw HttpError(Kind::Cancelled, kCancelled);
  if (t.tooLarge)
    throw HttpError(Kind::TooLarge, t.headerBytes > kMaxHeaderBytes
                                        ? "the answer's headers are larger than the limit of " +
                                              std::to_string(kMaxHeaderBytes) + " bytes"
                                        : tooLargeText(want.maxResponseBytes));
  if (t.stalled) throw HttpError(Kind::Stalled, stallText(want.stallSeconds));
  if (t.rejected && rc == CURLE_WRITE_ERROR) {
    result.body.clear();
    return result;
  }
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    // The body of a failed answer is not wanted anyway: the status is the answer.
    if (want.bodyOnlyOnSuccess && !success(result.status)) {
      result.body.clear();
      return result;
    }
    throw HttpError(Kind::TooLarge, tooLargeText(want.maxResponseBytes));
  }
  if (rc != CURLE_OK) {
    const std::string words = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    throw HttpError(rc == CURLE_UNSUPPORTED_PROTOCOL ? Kind::RefusedScheme : Kind::Transport, words);
  }
  return result;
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
  if (*reason) s += std::string(" ") + reason;
  return s;
}

}  // namespace hm::net
