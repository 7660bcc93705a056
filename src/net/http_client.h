#pragma once
// The process's one HTTP client (libcurl, blocking): the bridge's HTTP
// service, the upload plugin and the updater all go through it. Every
// failure is an HttpError that says what went wrong in words a person can
// read (libcurl's own for transport failures).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hm::net {

// The limit of an answer held in memory unless the caller sets another.
inline constexpr uint64_t kDefaultMaxResponseBytes = uint64_t(1) << 20;
// Headers are held in memory too; no device needs more.
inline constexpr uint64_t kMaxHeaderBytes = uint64_t(256) << 10;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent exactly, no content type added. Shared: uploads of one image hold one copy.
  std::shared_ptr<const std::string> body;
  // Streams the body from a file instead (upload); progress(sent, total).
  std::string bodyFile;
  // Streams the response body into a file (download) instead of memory;
  // through responseFd when set (a file the caller created and holds open;
  // responseFile then only names it in errors).
  std::string responseFile;
  int responseFd = -1;
  std::function<void(uint64_t done, uint64_t total)> progress;
  // The body bytes sent so far of an in-memory body, as libcurl reports them.
  std::function<void(uint64_t sent, uint64_t total)> uploadProgress;
  // Called after each received chunk of a kept body: its length and the
  // announced Content-Length (nullopt when not announced).
  std::function<void(size_t chunk, std::optional<uint64_t> contentLength)> onChunk;
  // An answer held in memory that grows past this fails the request (0: no
  // limit), as soon as its announced length says so or while it is read;
  // an answer streamed into a file is not counted.
  uint64_t maxResponseBytes = kDefaultMaxResponseBytes;
  // The body of an answer outside 2xx is not read: the transfer ends at its
  // first byte and the response has the status and an empty body.
  bool bodyOnlyOnSuccess = false;
  // Set from elsewhere to end the request; it then fails with Cancelled.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Fails the request when no byte moves in either direction for this many
  // seconds, connecting included (a peer that accepted the connection and
  // went silent); 0: no limit. A slow transfer that still moves is never cut.
  uint32_t stallSeconds = 0;
  // 0: a redirect is the answer, so no request leaves the address the caller
  // checked. Otherwise up to this many are followed, and an https address
  // never leads to plain http.
  long maxRedirects = 0;
  std::string userAgent;  // none when empty
  std::string caFile;     // the system's trust store when empty
};

struct HttpResponse {
  std::string url;  // the address that answered
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
};

class HttpError : public std::runtime_error {
 public:
  enum class Kind {
    Transport,       // libcurl's words
    RefusedScheme,   // a scheme (or a redirect's) other than the allowed ones
    Cancelled,
    Stalled,
    TooLarge,        // answer or headers past their limit
    File,            // the body file or response file
  };
  HttpError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  Kind kind;
};

// Throws HttpError; an answer of any status is a response.
HttpResponse perform(const HttpRequest& request);

// Normalised form (scheme and host lower-cased, default port dropped);
// throws HttpError (Transport) for a text that is no URL.
std::string normaliseUrl(const std::string& url);

// The body decoded as text by the declared charset, UTF-8 otherwise;
// undecodable bytes become U+FFFD.
std::string decodeBody(const std::string& body, const std::string& contentType);

// The error texts of a request ended by its stall limit, and of an answer
// past its size limit.
std::string stallText(uint32_t seconds);
std::string tooLargeText(uint64_t limit);
inline constexpr const char* kCancelled = "Cancelled";

// "404 Not Found": the code and its standard reason phrase.
std::string statusText(long status);

}  // namespace hm::net
