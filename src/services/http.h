#pragma once
// The HTTP service's state, and the call into the HTTP client shared with the
// upload plugin. Redirects are never followed: a 3xx is the answer, so no
// request leaves the address the scope admitted.
#include <cstdint>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace hm::services {

// Runs a request through the process's HTTP client; its failures become
// CallErrors with the client's words.
net::HttpResponse httpPerform(const net::HttpRequest& want);

class HttpClients {
 public:
  struct Client {};
  uint32_t create(Client c);
  std::optional<Client> get(uint32_t id);
  bool drop(uint32_t id);

  // Requests a page may cancel, by window and the page's request id. A cancel
  // that arrives before its request started (the page cancels as it sends,
  // and each call runs as its own task) is kept for it, but only for
  // pendingCancelLifetime: a later request that reuses the id is not hit.
  std::shared_ptr<std::atomic<bool>> startRequest(const std::string& window, uint32_t requestId);
  void endRequest(const std::string& window, uint32_t requestId);
  void cancelRequest(const std::string& window, uint32_t requestId);

  std::chrono::steady_clock::duration pendingCancelLifetime = std::chrono::seconds(30);

 private:
  using Key = std::pair<std::string, uint32_t>;
  void dropExpiredCancels(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::map<uint32_t, Client> clients_;
  std::map<Key, std::shared_ptr<std::atomic<bool>>> requests_;
  std::map<Key, std::chrono::steady_clock::time_point> pendingCancels_;  // when each was sent
};

inline constexpr const char* kHttpClientGone = "http client dropped or not initialized";
// Emitted to the calling window while a request's body goes out:
// {requestId, sent, total}, at most four a second and once at the end.
inline constexpr const char* kUploadProgressEvent = "http://upload-progress";

}  // namespace hm::services
