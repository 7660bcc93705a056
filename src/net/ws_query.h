#pragma once
// One question to a device's WebSocket interface (libsoup 3): connect, send
// one text message, take the first message that comes back, close. Blocking:
// it runs a GLib main context of its own on the calling thread. A frame is
// refused by its announced length, before its bytes are read, and when the
// call returns the socket is closed: nothing reads on after it.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace hm::net {

inline constexpr uint64_t kWsMaxReplyBytes = uint64_t(64) << 10;

struct WsQuery {
  std::string url;   // ws://host:port/path
  std::string text;  // sent as one text message (valid UTF-8)
  uint32_t timeoutMs = 10000;  // connecting included
  uint64_t maxReplyBytes = kWsMaxReplyBytes;
};

struct WsReply {
  bool binary = false;
  std::string data;  // a text reply is valid UTF-8
};

class WsError : public std::runtime_error {
 public:
  enum class Kind { Connect, TooLarge, Timeout, Closed };
  WsError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  Kind kind;
};

// Throws WsError, its text naming the URL and, where one ended it, the limit.
WsReply wsQuery(const WsQuery& query);

// "reply from <url> is larger than 64 KiB" (the limit in KiB, or bytes when not whole KiB).
std::string wsTooLargeText(const std::string& url, uint64_t limit);

// The Sec-WebSocket-Accept value a server answers to a client's key.
std::string wsAcceptKey(const std::string& key);

}  // namespace hm::net
