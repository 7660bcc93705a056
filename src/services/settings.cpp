// hm:settings: the page's own preferences, kept in settings.json in the
// per-user config folder.
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "bridge/args.h"
#include "core/atomic_file.h"
#include "logging/log.h"
#include "services/services.h"

namespace hm::services {
namespace fs = std::filesystem;

namespace {

// Answers the page's get and set calls from one JSON object that is read from disk on first use
// and then kept in memory. A set passes the checks on operation, folder, key, value and size in
// turn before it reaches the store, whose mutex covers both the cache and the file. readSettings
// goes through a short-lived store of its own, so it neither uses nor fills the registered one's
// cache.
constexpr size_t kMaxKey = 64;

// Compares bytes with ASCII ranges, so the locale plays no part: "ui.zoom-2" passes, while a UTF-8
// "é" fails on its first byte.
bool validKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  for (unsigned char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

// Bytes have no JSON text: a setting is plain JSON only.
bool plainJson(const Json& v) {
  if (v.is_binary()) return false;
  if (v.is_structured())
    for (const auto& item : v)
      if (!plainJson(item)) return false;
  return true;
}

class SettingsStore {
 public:
  explicit SettingsStore(fs::path folder) : folder_(std::move(folder)) {}

  Json all() {
    std::lock_guard lock(mutex_);
    return loaded();
  }

  void set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    // A copy, not a reference: cache_ changes only once the file is written, so a failed save
    // leaves get returning the old values.
    Json next = loaded();
    next[key] = std::move(value);
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) throw CallError("cannot save the setting: path: " + folder_.string() + ": " + ec.message());
    try {
      // With replace, invalid UTF-8 is written as U+FFFD instead of making dump throw.
      writeFileAtomically(file(), next.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    } catch (const std::exception& e) {
      throw CallError(std::string("cannot save the setting: ") + e.what());
    }
    cache_ = std::move(next);
  }

 private:
  fs::path file() const { return folder_ / kSettingsFile; }

  // Read once; a file that is not a JSON object counts as empty (and stays
  // on disk as it is until the next change replaces it).
  Json& loaded() {
    // The caller must hold mutex_ for as long as it uses the returned reference, which points into
    // cache_.
    if (cache_) return *cache_;
    // Set before the file is opened, so a missing file is remembered as empty and not tried again.
    cache_ = Json::object();
    std::ifstream in(file(), std::ios::binary);
    if (!in) return *cache_;
    std::stringstream text;
    text << in.rdbuf();
    // Without exceptions a syntax error gives a discarded value, which fails is_object just as a
    // valid [1] does.
    Json j = Json::parse(text.str(), nullptr, false);
    if (j.is_object()) cache_ = std::move(j);
    else log::warn("settings", "{} is not a JSON object; using the defaults", file().string());
    return *cache_;
  }

  fs::path folder_;
  std::mutex mutex_;
  std::optional<Json> cache_;
};

}  // namespace

Json readSettings(const fs::path& configDir) {
  if (configDir.empty()) return Json::object();
  return SettingsStore(configDir).all();
}

void registerSettingsService(Bridge& bridge, std::shared_ptr<HostContext> host) {
  auto store = host->configDir.empty() ? nullptr : std::make_shared<SettingsStore>(host->configDir);
  bridge.registerService("settings", [store](const std::string& op, const Call& call, Bridge&) -> Answer {
    if (op != "get" && op != "set") throw CallError("the settings service's operation " + op + " is not enabled");
    if (!store) throw CallError("settings are not available: the per-user config folder is unknown");
    if (op == "get") return Answer::ok(store->all());
    Args a(call.args, "");
    const std::string key = a.string("key");
    if (!validKey(key))
      throw CallError("invalid settings key: expected 1 to 64 characters of A-Z, a-z, 0-9, '_', '.' and '-'");
    // Only an absent field is refused; an explicit null is a value and gets stored.
    if (!call.args.contains("value")) a.fail("value", "missing field `value`");
    Json value = std::move(call.args["value"]);
    if (!plainJson(value)) throw CallError("invalid settings value: bytes cannot be stored");
    // Measured in compact form, not as indented in the file: {"a":1} counts as 7 bytes.
    const size_t size = value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    if (size > kMaxSettingBytes)
      throw CallError("invalid settings value: " + std::to_string(size) + " bytes serialised, at most " +
                      std::to_string(kMaxSettingBytes));
    store->set(key, std::move(value));
    return Answer::ok();
  });
}

}  // namespace hm::services
