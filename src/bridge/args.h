#pragma once
// Decoding of a call's arguments object, with the decoder's refusal reasons.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api.h"

namespace hm::bridge {

// A refusal whose text goes to the page unchanged.
struct CallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Describes a JSON value the way the decoder's reasons do: `string "x"`, `integer 5`.
std::string describe(const Json& v);

class Args {
 public:
  // command empty: built-in service (reason alone); otherwise own/plugin form
  // "invalid args `<name>` for command `<command>`: <reason>".
  Args(const Json& args, std::string command);

  std::string string(const char* name) const;
  std::optional<std::string> optString(const char* name) const;
  bool boolean(const char* name, bool fallback) const;
  int64_t integer(const char* name) const;
  uint32_t u32(const char* name) const;
  std::optional<uint32_t> optU32(const char* name) const;
  double number(const char* name) const;
  std::optional<std::map<std::string, std::string>> optStringMap(const char* name) const;
  std::vector<std::string> stringList(const char* name) const;
  // Bytes: a JSON binary value (as the wire reader gives a page's bytes) or an
  // array of integers 0..255.
  std::optional<std::string> optBytes(const char* name) const;
  // The same, but a binary value is emptied in `args`, so the call holds one copy.
  static std::optional<std::string> takeBytes(Json& args, const char* name);
  // The same as immutable bytes: bytes shared with other calls (a firmware
  // image sent to many devices) come without a copy; null when absent.
  static std::shared_ptr<const std::string> takeSharedBytes(Json& args, const char* name);
  const Json* raw(const char* name) const;  // null when absent or null

  [[noreturn]] void fail(const char* name, const std::string& reason) const;

 private:
  const Json* need(const char* name) const;
  const Json& args_;
  std::string command_;
};

// Bytes inside the host: a JSON binary value, which nothing a device sends can
// turn into; the wire writer sends them as a block of their own.
Json bytesToJson(std::string bytes);
// Json binary bytes copied from `bytes` into a buffer prepared for the copy
// (core/memory.h).
Json::binary_t::container_type bytesContainer(std::string_view bytes);
std::optional<std::string> bytesFromJson(const Json& v, std::string* reason);

// Bytes held elsewhere and shared by several calls, referred to from a JSON
// value without a copy while the pin lives (the call that received them holds
// it until it has answered). Every bytes reader above resolves the reference;
// after the pin is gone it reads as "no longer held".
using SharedBytes = std::shared_ptr<const std::string>;
inline constexpr const char* kBytesGone = "the shared bytes are no longer held (they belonged to a call that has ended)";
std::shared_ptr<void> pinBytes(SharedBytes bytes, Json* ref);
// The pinned bytes a JSON value refers to; null for any other value.
SharedBytes pinnedBytes(const Json& v, bool* isRef = nullptr);

}  // namespace hm::bridge
