#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "uiserver/asset_table.h"

namespace hm::uiserver {

// The local UI server: answers every request on a loopback address from an
// AssetTable and reads nothing from disk. Binding and serving happen on the
// server's own thread; requests are served in parallel by a pool that grows
// on demand. Connections wait for their requests on a single thread, so idle
// or slow connections hold no pool thread and cannot hold up the others.
class UiServer {
 public:
  enum class State { NotStarted, Starting, Serving, Failed, Stopped };

  explicit UiServer(const AssetTable& table);
  ~UiServer();  // stops serving and joins the thread
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Returns at once. Resolves "localhost:<port>" and binds the first
  // loopback address that can be bound; on failure writes
  // "Unable to spawn server: <reason>" to standard error.
  void start(std::uint16_t port);

  // Waits until the server is Serving or Failed (or the timeout passes) and
  // returns the state then.
  State waitUntilSettled(std::chrono::milliseconds timeout);
  State state() const;
  // The address bound ("127.0.0.1", "::1") while Serving; the reason while Failed.
  std::string detail() const;

  void stop();

 private:
  class Http;
  void run(std::uint16_t port);
  void settle(State s, std::string detail);

  const AssetTable& table_;
  std::unique_ptr<Http> http_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  State state_ = State::NotStarted;
  std::string detail_;
};

}  // namespace hm::uiserver
