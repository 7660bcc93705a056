#pragma once
// Blocking HTTP over libcurl, shared by the HTTP service and the upload plugin.
// Redirects are never followed: a 3xx is the answer, so no request leaves the
// address the scope admitted.
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hm::bridge {

// The limit of an answer held in memory unless the caller sets another.
inline constexpr uint64_t kDefaultMaxResponseBytes = uint64_t(1) << 20;
// Headers are held in memory too; no device needs more.
inline constexpr uint64_t kMaxHeaderBytes = uint64_t(256) << 10;

struct HttpRequestSpec {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent exactly, no content type added. Shared: uploads of one image hold one copy.
  std::shared_ptr<const std::string> body;
  // Streams the body from a file instead (upload); progress(sent, total).
  std::string bodyFile;
  // Streams the response body into a file (download) instead of memory.
  std::string responseFile;
  std::function<void(uint64_t done, uint64_t total)> progress;
  // The body bytes sent so far of an in-memory body, as libcurl reports them.
  std::function<void(uint64_t sent, uint64_t total)> uploadProgress;
  // An answer held in memory that grows past this fails the request (0: no
  // limit); an answer streamed into responseFile is not counted.
  uint64_t maxResponseBytes = kDefaultMaxResponseBytes;
  // Set from elsewhere to end the request; it then fails with kCancelled.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Fails the request when no byte moves in either direction for this many
  // seconds (a peer that accepted the connection and went silent); 0: no limit.
  // A slow transfer that still moves is never cut.
  uint32_t stallSeconds = 0;
};

// The error text of a request ended by its stall limit.
std::string stallText(uint32_t seconds);
// The error text of an answer past its size limit.
std::string tooLargeText(uint64_t limit);
inline constexpr const char* kCancelled = "Cancelled";

struct HttpResult {
  std::string url;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
};

// Throws CallError with the client library's error text on transport failure.
HttpResult httpPerform(const HttpRequestSpec& want);
// Normalised form (scheme and host lower-cased, default port dropped);
// throws CallError for a text that is no URL.
std::string normaliseUrl(const std::string& url);
// The body decoded as text by the declared charset, UTF-8 otherwise;
// undecodable bytes become U+FFFD.
std::string decodeBody(const std::string& body, const std::string& contentType);

class HttpClients {
 public:
  struct Client {};
  uint32_t create(Client c);
  std::optional<Client> get(uint32_t id);
  bool drop(uint32_t id);

  // Requests a page may cancel, by window and the page's request id. A cancel
  // that arrives before its request started is kept for it.
  std::shared_ptr<std::atomic<bool>> startRequest(const std::string& window, uint32_t requestId);
  void endRequest(const std::string& window, uint32_t requestId);
  void cancelRequest(const std::string& window, uint32_t requestId);

 private:
  std::mutex mutex_;
  std::map<uint32_t, Client> clients_;
  std::map<std::pair<std::string, uint32_t>, std::shared_ptr<std::atomic<bool>>> requests_;
};

inline constexpr const char* kHttpClientGone = "http client dropped or not initialized";
// Emitted to the calling window while a request's body goes out:
// {requestId, sent, total}, at most ten a second and once at the end.
inline constexpr const char* kUploadProgressEvent = "http://upload-progress";

}  // namespace hm::bridge
