#pragma once
// The updater's HTTPS client (libcurl).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hm::updater {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string userAgent;             // none when empty
  long maxRedirects = 10;
  std::string caFile;                // the system's trust store when empty
  // A transfer (connecting included) that moves no byte for this long ends
  // with a failure; no other time limit applies.
  long stallSeconds = 60;
  // Called after each received chunk of a 2xx body: its length and the
  // announced Content-Length (nullopt when not announced).
  std::function<void(size_t, std::optional<uint64_t>)> onChunk;
};

struct HttpResponse {
  bool transferOk = false;
  std::string error;  // transfer failure, when !transferOk
  long status = 0;    // last response's status (0 when none arrived)
  std::string body;   // only for 2xx answers
};

HttpResponse httpGet(const HttpRequest& req);

// "404 Not Found": the code and its standard reason phrase.
std::string statusText(long status);

}  // namespace hm::updater
