#pragma once
#include <functional>
#include <memory>
#include <vector>

namespace httplib {
class Stream;
}

namespace hm::uiserver {

// Answers one request read from the stream. lastRequest: the answer must
// close the connection. Sets closed when the client asked to close it;
// returns false when the connection cannot go on.
using ServeRequest = std::function<bool(httplib::Stream& stream, bool lastRequest, bool& closed)>;

// The server's connections: accepts on listening sockets it is given and
// hands each complete request to a pool thread. Connections without a whole
// request wait on one thread for all of them, so idle or slow clients hold
// no pool thread; their number, their wait and the open connections are
// bounded, so a flood neither starves the page nor runs the process out of
// descriptors.
class Connections {
 public:
  explicit Connections(ServeRequest serve);
  ~Connections();  // stop()
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Accepts on the listeners (owned from here on, closed on return) until
  // stop(); returns at once if stop() came first.
  void run(std::vector<int> listeners);
  // From any thread: run() then stops accepting, closes every connection
  // and joins the threads before it returns (a request being answered is
  // finished first).
  void stop();
  bool stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm::uiserver
