#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "uiserver/asset_table.h"
#include "uiserver/connections.h"
#include "uiserver/listeners.h"

namespace hm::uiserver {

// The local UI server: answers every request on the loopback addresses from
// an AssetTable and reads nothing from disk. It answers only requests for its
// own name (Host localhost, 127.0.0.1 or [::1] with its port). Binding and
// accepting happen on the server's own thread; Connections serves requests in
// parallel on a pool and lets connections wait for them on a single thread.
class UiServer {
 public:
  enum class State { NotStarted, Starting, Serving, Failed, Stopped };

  explicit UiServer(const AssetTable& table);
  ~UiServer();  // stops serving and joins the thread
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Returns at once. Serves on listeners bound beforehand (start-up binds
  // them while it picks the port, so there is no gap in which another
  // program could take the port).
  void start(Listeners listeners);
  // Binds the port on every loopback address itself (on the server thread);
  // when any cannot be bound, writes "Unable to spawn server: <reason>" to
  // standard error and fails.
  void start(std::uint16_t port);

  // Waits until the server is Serving or Failed (or the timeout passes) and
  // returns the state then.
  State waitUntilSettled(std::chrono::milliseconds timeout);
  State state() const;
  // The addresses served ("::1 127.0.0.1") while Serving; the reason while Failed.
  std::string detail() const;

  void stop();

 private:
  class Http;
  void begin(std::function<Listeners(std::string&)> bind);
  void run(Listeners listeners);
  void settle(State s, std::string detail);

  const AssetTable& table_;
  std::unique_ptr<Http> http_;
  std::unique_ptr<Connections> connections_;  // ends before http_
  std::thread thread_;  // binds, then accepts
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  State state_ = State::NotStarted;
  std::string detail_;
};

}  // namespace hm::uiserver
