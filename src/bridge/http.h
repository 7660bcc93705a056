#pragma once
// Blocking HTTP over libcurl, shared by the HTTP service and the upload plugin.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hm::bridge {

struct HttpRequestSpec {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent exactly, no content type added
  // Streams the body from a file instead (upload); progress(sent, total).
  std::string bodyFile;
  // Streams the response body into a file (download) instead of memory.
  std::string responseFile;
  std::function<void(uint64_t done, uint64_t total)> progress;
  uint32_t maxRedirects = 30;
  // Fails the request when no byte moves in either direction for this many
  // seconds (a peer that accepted the connection and went silent); 0: no limit.
  // A slow transfer that still moves is never cut.
  uint32_t stallSeconds = 0;
};

// The error text of a request ended by its stall limit.
std::string stallText(uint32_t seconds);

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
  struct Client {
    uint32_t maxRedirects = 30;
  };
  uint32_t create(Client c);
  std::optional<Client> get(uint32_t id);
  bool drop(uint32_t id);

 private:
  std::mutex mutex_;
  std::map<uint32_t, Client> clients_;
};

inline constexpr const char* kHttpClientGone = "http client dropped or not initialized";

}  // namespace hm::bridge
