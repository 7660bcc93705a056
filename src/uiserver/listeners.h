#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hm::uiserver {

// Listening TCP sockets for one port on every loopback address that a web
// view may reach for "localhost": 127.0.0.1, and ::1 where the kernel has it.
// Bound together and kept open, so no other program can serve on the other
// address of the app's port. Closed when destroyed unless released.
class Listeners {
 public:
  Listeners() = default;
  ~Listeners();
  Listeners(Listeners&& o) noexcept;
  Listeners& operator=(Listeners&& o) noexcept;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Binds and listens on the port on every loopback address there is; port 0
  // lets the system pick one that is free on all of them. Empty (with the
  // reason in *error) when any of them cannot be bound: the port counts as
  // taken.
  static Listeners bind(std::uint16_t port, std::string* error = nullptr);

  bool empty() const { return fds_.empty(); }
  std::uint16_t port() const { return port_; }
  const std::vector<int>& fds() const { return fds_; }
  // "127.0.0.1", "::1", in the order of fds().
  const std::vector<std::string>& addresses() const { return addresses_; }
  // Hands the sockets over; the caller closes them.
  std::vector<int> release();

 private:
  void reset();
  std::uint16_t port_ = 0;
  std::vector<int> fds_;
  std::vector<std::string> addresses_;
};

}  // namespace hm::uiserver
