/*
 * Turns the JSON arguments of a call into C++ values and lets big byte values be moved out or
 * shared rather than copied. The typed readers fetch a member through raw or need and hand a wrong
 * type to fail, which throws CallError, so a reader that returns has checked its value. The byte
 * readers accept a binary value, an array of integers, or a reference made by pinBytes. Such a
 * reference carries just a number, looked up in a table under one mutex, and it resolves only
 * while the handle from pinBytes lives.
 */
#include "bridge/args.h"

#include <cstring>
#include <mutex>

#include <cmath>
#include <limits>

#include "core/memory.h"

namespace hm::bridge {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    // dump writes 1.5 as 1.5, where std::to_string would write 1.500000.
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: {
      std::string s = v.get<std::string>();
      // The cut counts bytes and may split a UTF-8 character. The replace handler below then
      // writes a substitute, where the default handler would throw.
      if (s.size() > 64) s = s.substr(0, 64) + "…";
      return "string " + Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "bytes";
    default: return "value";
  }
}

// Keeps a reference to the JSON, not a copy, so the value must outlive this object.
Args::Args(const Json& args, std::string command) : args_(args), command_(std::move(command)) {
  // Null passes as a call without arguments: optional readers report absence, need reports a
  // missing field.
  if (!args_.is_object() && !args_.is_null()) {
    const std::string reason = "invalid type: " + describe(args_) + ", expected a map";
    throw CallError(command_.empty() ? reason : "invalid args for command `" + command_ + "`: " + reason);
  }
}

// Must throw on each path: integer and u32 end in a call to it with no return after it.
void Args::fail(const char* name, const std::string& reason) const {
  if (command_.empty()) throw CallError(reason);
  throw CallError("invalid args `" + std::string(name) + "` for command `" + command_ + "`: " + reason);
}

// The pointer leads into the caller's JSON and holds only as long as that value is left unchanged.
const Json* Args::raw(const char* name) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(name);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* Args::need(const char* name) const {
  const Json* v = raw(name);
  if (!v) {
    // raw gives null for both cases; this separates them for the message. With name "a",
    // {"a":null} is an invalid type and {} is a missing field.
    if (args_.is_object() && args_.contains(name)) fail(name, "invalid type: null, expected a value");
    fail(name, std::string("missing field `") + name + "`");
  }
  return v;
}

std::string Args::string(const char* name) const {
  const Json* v = need(name);
  if (!v->is_string()) fail(name, "invalid type: " + describe(*v) + ", expected a string");
  return v->get<std::string>();
}

std::optional<std::string> Args::optString(const char* name) const {
  // Only an absent or null member gives nullopt; a present one of another type is still refused by
  // string.
  if (!raw(name)) return std::nullopt;
  return string(name);
}

bool Args::boolean(const char* name, bool fallback) const {
  const Json* v = raw(name);
  if (!v) return fallback;
  if (!v->is_boolean()) fail(name, "invalid type: " + describe(*v) + ", expected a boolean");
  return v->get<bool>();
}

int64_t Args::integer(const char* name) const {
  const Json* v = need(name);
  // get converts an unsigned number without a range check, so 9223372036854775808 would come out
  // negative; values above INT64_MAX are therefore refused first.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
    return v->get<int64_t>();
  fail(name, "invalid type: " + describe(*v) + ", expected an integer");
}

uint32_t Args::u32(const char* name) const {
  const Json* v = need(name);
  if (v->is_number_integer()) {
    // The sign is tested before the unsigned read, since -1 would read as 18446744073709551615 and
    // be reported as that. 4294967295 is accepted, 4294967296 refused.
    if (v->is_number_unsigned() || v->get<int64_t>() >= 0) {
      const uint64_t n = v->get<uint64_t>();
      if (n <= std::numeric_limits<uint32_t>::max()) return uint32_t(n);
      fail(name, "invalid value: integer `" + std::to_string(n) + "`, expected u32");
    }
    fail(name, "invalid value: integer `" + std::to_string(v->get<int64_t>()) + "`, expected u32");
  }
  fail(name, "invalid type: " + describe(*v) + ", expected u32");
}

std::optional<uint32_t> Args::optU32(const char* name) const {
  if (!raw(name)) return std::nullopt;
  return u32(name);
}

double Args::number(const char* name) const {
  const Json* v = need(name);
  // Integers pass too and become doubles, so those beyond 2^53 may be rounded.
  if (!v->is_number()) fail(name, "invalid type: " + describe(*v) + ", expected a number");
  const double d = v->get<double>();
  if (!std::isfinite(d)) fail(name, "invalid value: " + describe(*v) + ", expected a finite number");
  return d;
}

std::optional<std::map<std::string, std::string>> Args::optStringMap(const char* name) const {
  const Json* v = raw(name);
  if (!v) return std::nullopt;
  if (!v->is_object()) fail(name, "invalid type: " + describe(*v) + ", expected a map");
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One value that is not a string, null included, refuses the whole map.
    if (!it->is_string()) fail(name, "invalid type: " + describe(*it) + ", expected a string");
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

std::vector<std::string> Args::stringList(const char* name) const {
  const Json* v = need(name);
  if (!v->is_array()) fail(name, "invalid type: " + describe(*v) + ", expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) fail(name, "invalid type: " + describe(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> Args::optBytes(const char* name) const {
  const Json* v = raw(name);
  if (!v) return std::nullopt;
  std::string reason;
  auto bytes = bytesFromJson(*v, &reason);
  if (!bytes) fail(name, reason);
  return bytes;
}

std::shared_ptr<const std::string> Args::takeSharedBytes(Json& args, const char* name) {
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end()) {
      bool ref = false;
      // The caller shares the pinned string itself, and args stays as it was.
      if (auto held = pinnedBytes(*it, &ref)) return held;
      // A reference whose pin has ended is refused here, because a null result would mean that the
      // argument is absent.
      if (ref) Args(args, "").fail(name, kBytesGone);
    }
  }
  auto bytes = takeBytes(args, name);
  return bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr;
}

std::optional<std::string> Args::takeBytes(Json& args, const char* name) {
  if (args.is_object()) {
    auto it = args.find(name);
    // A binary value with a subtype may be a reference, whose content is a number and not the
    // caller's bytes, so it goes to optBytes, which resolves it.
    if (it != args.end() && it->is_binary() && !it->get_binary().has_subtype()) {
      auto& bin = it->get_binary();
      std::string out(bin.begin(), bin.end());
      // Swapping with an empty container frees the memory, which clear() would keep. The member
      // stays as an empty binary value, so a second take gives an empty string and not nullopt.
      Json::binary_t::container_type().swap(bin);  // the call holds one copy only
      return out;
    }
  }
  return Args(args, "").optBytes(name);
}

namespace {

// A reference is a binary value of this subtype holding the pin's number;
// plain bytes carry no subtype, and no JSON text produces either.
constexpr std::uint64_t kPinSubtype = 0x686d;

// Guards both pins and nextPin.
std::mutex pinMutex;
std::map<std::uint64_t, SharedBytes> pins;
// Numbers count up and are not handed out again, so an old reference cannot reach bytes pinned
// later.
std::uint64_t nextPin = 1;

}  // namespace

std::shared_ptr<void> pinBytes(SharedBytes bytes, Json* ref) {
  std::uint64_t id;
  {
    std::lock_guard lock(pinMutex);
    id = nextPin++;
    pins.emplace(id, std::move(bytes));
  }
  Json::binary_t::container_type raw(sizeof id);
  std::memcpy(raw.data(), &id, sizeof id);
  *ref = Json::binary(std::move(raw), kPinSubtype);
  // The handle points to nothing but still runs its deleter when the last copy goes. It tests as
  // false, so its truth value says nothing about the pin. Bytes a reader has already obtained
  // outlive the erase through their own shared pointer.
  return std::shared_ptr<void>(nullptr, [id](void*) {
    std::lock_guard lock(pinMutex);
    pins.erase(id);
  });
}

SharedBytes pinnedBytes(const Json& v, bool* isRef) {
  if (isRef) *isRef = false;
  // The type is tested first because get_binary throws on other types, and the length before the
  // memcpy that reads eight bytes.
  if (!v.is_binary() || !v.get_binary().has_subtype() || v.get_binary().subtype() != kPinSubtype ||
      v.get_binary().size() != sizeof(std::uint64_t))
    return nullptr;
  // Set before the lookup, so null with true means an ended pin and null with false means some
  // other value.
  if (isRef) *isRef = true;
  std::uint64_t id;
  std::memcpy(&id, v.get_binary().data(), sizeof id);
  std::lock_guard lock(pinMutex);
  auto it = pins.find(id);
  // The shared pointer is copied under the lock, so a pin ending at the same moment cannot free
  // the bytes being returned.
  return it == pins.end() ? nullptr : it->second;
}

Json::binary_t::container_type bytesContainer(std::string_view bytes) {
  Json::binary_t::container_type out;
  out.reserve(bytes.size());  // allocated, not yet touched
  // Comes between reserve and assign: the reserved capacity keeps assign in the very buffer
  // prepared here.
  prepareForFill(out.data(), bytes.size());
  out.assign(bytes.begin(), bytes.end());
  return out;
}

Json bytesToJson(std::string bytes) {
  Json out = Json::binary(bytesContainer(bytes));
  std::string().swap(bytes);
  return out;
}

std::optional<std::string> bytesFromJson(const Json& v, std::string* reason) {
  bool ref = false;
  // Has to come before the plain binary case, which would return the eight bytes of the
  // reference's number as content.
  if (auto held = pinnedBytes(v, &ref)) return *held;
  if (ref) {
    *reason = kBytesGone;
    return std::nullopt;
  }
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  if (v.is_array()) {
    std::string out;
    out.reserve(v.size());
    for (const auto& e : v) {
      // An unsigned element above INT64_MAX turns negative in get and is caught by the lower
      // bound.
      if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 255) {
        *reason = "invalid value: " + describe(e) + ", expected u8";
        return std::nullopt;
      }
      out += char(e.get<int64_t>());
    }
    return out;
  }
  *reason = "invalid type: " + describe(v) + ", expected bytes";
  return std::nullopt;
}

}  // namespace hm::bridge
