#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hm::uiserver::test {

struct Reply {
  bool ok = false;  // a complete HTTP answer arrived
  std::string error;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A request through libcurl to http://localhost:<port><target>; the target
// is sent as given.
Reply curlRequest(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers = {}, const std::string& body = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends raw bytes on a fresh connection to address:port and reads until the
// server closes the connection. ok is false when the connection closed
// without an answer.
Reply rawRequest(const std::string& address, std::uint16_t port, const std::string& bytes);

// A TCP connection that stays open until destroyed.
class Connection {
 public:
  Connection(const std::string& address, std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool send(const std::string& bytes);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A port that nothing listens on right now.
std::uint16_t freePort();

}  // namespace hm::uiserver::test
