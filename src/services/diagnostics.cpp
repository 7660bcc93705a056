// hm:diagnostics|save: one archive a technician hands to support, with the
// log, the update history, the app's version, the devices the page sees and
// the computer's network interfaces. Nothing secret is in any of them.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "bridge/args.h"
#include "core/app_config.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "logging/log.h"
#include "mdns/engine.h"
#include "services/history.h"
#include "services/services.h"

namespace hm::services {
using namespace hm::bridge;
namespace fs = std::filesystem;

namespace {

// A log that grew past this during a long run goes in by its latest part.
constexpr off_t kMaxLogBytes = 32 << 20;
// What the page may send as its device list.
constexpr size_t kMaxDevicesBytes = 16 << 20;

// Formats t in UTC, so a stamp does not depend on the computer's time zone. With
// "%Y-%m-%d-%H%M%S", t = 0 gives "1970-01-01-000000". strftime returns 0 when the result does not
// fit the 64 bytes, and the string is then empty, so a longer format needs a larger buffer.
std::string utcStamp(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  return std::string(out, std::strftime(out, sizeof out, format, &tm));
}

// A log file as it is now: regular files only, never through a link (a link
// planted in the folder must not carry another file into the archive).
std::string readLog(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type is checked
  // on the descriptor afterwards, so the file that was checked is the file that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::runtime_error(osFailure(file, errno));
  // Closes the descriptor on each way out below, the throws included.
  std::unique_ptr<int, void (*)(int*)> hold(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error(osFailure(file, errno));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("path: " + file.string() + ": not a regular file");
  std::string bytes;
  off_t from = 0;
  // Reading starts so that the last 32 MiB remain, and a first line says what was cut. A 40 MiB
  // log (41943040 bytes) starts at 41943040 - 33554432 = 8388608, so that many bytes are reported
  // as left out.
  if (st.st_size > kMaxLogBytes) {
    from = st.st_size - kMaxLogBytes;
    bytes = fmt::format("[{} bytes before this point are left out]\n", from);
  }
  std::string buf(1 << 16, '\0');
  // Reads to the end of the file rather than to st_size, since the log may still be written to
  // meanwhile. The size test stops a log that keeps growing; its 4096 extra bytes leave room for
  // the line about the cut. As it runs before the append, the result can pass that bound by up to
  // one 64 KiB buffer.
  for (off_t at = from;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(osFailure(file, errno));
    if (n == 0 || bytes.size() > size_t(kMaxLogBytes) + 4096) break;
    bytes.append(buf.data(), size_t(n));
    at += n;
  }
  return bytes;
}

Json appJson() {
  const AppConfig& c = appConfig();
  Json app{{"name", c.product.name}, {"version", c.product.version}, {"build", ""}, {"publisher", c.product.publisher},
           {"bundleId", c.bundleId}};
  // The build is the version's pre-release part ("2024.1.1-b8081084390").
  if (auto v = SemVer::parse(c.product.version)) {
    std::string build;
    // Joins the parts with dots again: "beta" and "3" become "beta.3". A version that does not
    // parse, or has no such part, leaves the build empty.
    for (const auto& p : v->pre) build += (build.empty() ? "" : ".") + p;
    app["build"] = build;
  }
  struct utsname u {};
  if (::uname(&u) == 0)
    app["system"] = {{"kernel", text::toValidUtf8(u.sysname)}, {"release", text::toValidUtf8(u.release)},
                     {"version", text::toValidUtf8(u.version)}, {"machine", text::toValidUtf8(u.machine)}};
  app["saved"] = utcStamp(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ");
  return app;
}

int prefixLength(const sockaddr* mask) {
  if (!mask) return -1;
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// getifaddrs gives one entry per address, so an interface can come up several times; they are
// merged here into one object per name, with its addresses in a list. A failure to list them
// throws, and gatherParts turns that into a line in errors.txt.
Json networkInterfaces() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) throw std::runtime_error(std::string("cannot list the network interfaces: ") + std::strerror(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> hold(all, freeifaddrs);
  // Which of them discovery uses, by the engine's own rule.
  std::set<std::string> used;
  // These names go through the same UTF-8 repair as those from getifaddrs below; otherwise a name
  // with invalid bytes would not match.
  for (const auto& i : mdns::networkStatus().interfaces)
    if (i.used) used.insert(text::toValidUtf8(i.name));
  Json out = Json::array();
  // Finds the interface's object or appends a new one. The reference points into out, and a later
  // push_back may move the elements, so use it before the next call and do not keep it.
  const auto entryFor = [&out, &used](const std::string& name, unsigned flags) -> Json& {
    for (auto& e : out)
      if (e["name"] == name) return e;
    // The flags come from the first entry seen for the name. The index is 0 if the system no
    // longer knows the interface.
    out.push_back({{"name", name},
                   {"index", ::if_nametoindex(name.c_str())},
                   {"up", (flags & IFF_UP) != 0},
                   {"running", (flags & IFF_RUNNING) != 0},
                   {"multicast", (flags & IFF_MULTICAST) != 0},
                   {"loopback", (flags & IFF_LOOPBACK) != 0},
                   {"pointToPoint", (flags & IFF_POINTOPOINT) != 0},
                   {"used", used.count(name) > 0},
                   {"addresses", Json::array()}});
    return out.back();
  };
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    Json& e = entryFor(text::toValidUtf8(i->ifa_name), i->ifa_flags);
    // The object exists by now, so an interface with no IPv4 or IPv6 address is still listed, with
    // an empty address list.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = i->ifa_addr->sa_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (!::inet_ntop(i->ifa_addr->sa_family, addr, text, sizeof text)) continue;
    e["addresses"].push_back({{"family", i->ifa_addr->sa_family == AF_INET ? "ipv4" : "ipv6"},
                              {"address", text},
                              {"prefix", prefixLength(i->ifa_netmask)}});
  }
  return out;
}

// Builds the whole archive in memory. out is declared before the archive handle and so outlives
// it: freeing the handle after a throw may still call the write callback, which appends to out.
std::string tarGz(const std::vector<std::pair<std::string, std::string>>& files, std::time_t mtime) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  const auto check = [&](int r, const char* what) {
    // libarchive's codes get more negative with severity, so warnings pass and only failures worse
    // than ARCHIVE_WARN throw.
    if (r < ARCHIVE_WARN) {
      const char* e = archive_error_string(a.get());
      throw std::runtime_error(std::string("cannot build the archive: ") + what + ": " + (e ? e : "unknown error"));
    }
  };
  check(archive_write_add_filter_gzip(a.get()), "gzip");
  check(archive_write_set_format_pax_restricted(a.get()), "format");
  // Without this the last block would be padded to the full block size.
  check(archive_write_set_bytes_in_last_block(a.get(), 1), "block");
  check(archive_write_open(
            a.get(), &out, nullptr,
            [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
              static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
              return la_ssize_t(n);
            },
            nullptr),
        "open");
  for (const auto& [name, bytes] : files) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    // The tar header carries the size ahead of the data, so it must be set before the header is
    // written and match the bytes that follow.
    archive_entry_set_size(e.get(), la_int64_t(bytes.size()));
    archive_entry_set_mtime(e.get(), mtime, 0);
    check(archive_write_header(a.get(), e.get()), name.c_str());
    // archive_write_data returns a byte count, and a short one is no error code; passing
    // ARCHIVE_FATAL makes check throw for it too.
    if (!bytes.empty() && archive_write_data(a.get(), bytes.data(), bytes.size()) != la_ssize_t(bytes.size()))
      check(ARCHIVE_FATAL, name.c_str());
  }
  // Closing flushes the compressor and writes the end of the archive through the callback, so out
  // is complete only after this.
  check(archive_write_close(a.get()), "close");
  return out;
}

// Every part, from what is on disk now and the page's devices. A part that
// cannot be read leaves a line in errors.txt instead, so the rest still goes.
std::vector<std::pair<std::string, std::string>> gatherParts(const fs::path& logDir, const Json& devices,
                                                             const std::string& top) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string errors;
  // Invalid UTF-8 in a string is replaced instead of making dump throw, so one odd device name
  // cannot stop the save.
  const auto dump = [](const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; };

  files.emplace_back(top + "/app.json", dump(appJson()));

  std::vector<fs::path> logs;
  std::error_code ec;
  // Only the last extension counts: "app.log" is taken, "app.log.1" is not. An error ends the
  // walk, and the logs found until then are still packed.
  for (fs::directory_iterator it(logDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".log") logs.push_back(it->path());
  if (ec) errors += "log folder " + logDir.string() + ": " + ec.message() + "\n";
  std::sort(logs.begin(), logs.end());
  for (const auto& file : logs) {
    try {
      // readLog runs before anything is appended, so a log that fails leaves no half-made entry in
      // files.
      files.emplace_back(top + "/logs/" + text::toValidUtf8(file.filename().string()), readLog(file));
    } catch (const std::exception& e) {
      errors += std::string("log: ") + e.what() + "\n";
    }
  }

  try {
    files.emplace_back(top + "/update-history.csv", historyCsv(logDir / kHistoryFile));
  } catch (const std::exception& e) {
    errors += std::string("update history: ") + e.what() + "\n";
  }

  files.emplace_back(top + "/devices.json", dump(devices));

  try {
    files.emplace_back(top + "/interfaces.json", dump(networkInterfaces()));
  } catch (const std::exception& e) {
    errors += std::string("interfaces: ") + e.what() + "\n";
  }

  // Comes last because each part above may add to errors; the file is absent when all went well.
  if (!errors.empty()) files.emplace_back(top + "/errors.txt", errors);
  return files;
}

// Checks the request before opening the dialog, so a bad call fails without bothering the user.
// Answers with the chosen path, or null when the user cancelled.
Answer diagnosticsService(const std::string& op, const Call& call, HostContext& host, const fs::path& logDir) {
  if (op != "save") throw CallError("the diagnostics service's operation " + op + " is not enabled");
  Args a(call.args, "");
  const Json* devices = a.raw("devices");
  if (!devices) {
    // An explicit null also ends up here without a value, so the two cases are told apart for the
    // message.
    if (call.args.is_object() && call.args.contains("devices")) a.fail("devices", "invalid type: null, expected a sequence");
    a.fail("devices", "missing field `devices`");
  }
  if (!devices->is_array()) a.fail("devices", "invalid type: " + describe(*devices) + ", expected a sequence");
  // Measures the compact form, while devices.json is written indented and can be larger than this
  // limit.
  if (const size_t size = devices->dump(-1, ' ', false, Json::error_handler_t::replace).size(); size > kMaxDevicesBytes)
    a.fail("devices", fmt::format("{} bytes serialised, at most {}", size, kMaxDevicesBytes));
  Windows* sh = host.windows;
  if (!sh) throw CallError("the diagnostics service is not available without a window");

  // Taken once, so that the suggested file name, the top folder and the entries' times agree. The
  // "saved" time in app.json is read later, after the dialog, and can differ.
  const std::time_t now = std::time(nullptr);
  const std::string top = "heliomark-diagnostics-" + utcStamp(now, "%Y-%m-%d-%H%M%S");
  const std::optional<std::string> chosen = sh->askSavePath(top + ".tar.gz");
  if (!chosen || chosen->empty()) {
    log::info("app", "Diagnostics not saved: cancelled");
    return Answer::ok(nullptr);
  }
  try {
    // The archive is complete in memory before writing starts, so a failure while building it does
    // not touch the chosen file.
    writeFileAtomically(*chosen, tarGz(gatherParts(logDir, *devices, top), now));
  } catch (const std::runtime_error& e) {
    log::error("app", "Diagnostics not saved: {}", e.what());
    throw CallError(std::string("cannot save the diagnostics: ") + e.what());
  }
  log::info("app", "Diagnostics saved: {}", *chosen);
  return Answer::ok(*chosen);
}

}  // namespace

// The handler outlives this call, so it keeps its own copy of logDir and a share in the host
// context.
void registerDiagnosticsService(Bridge& bridge, std::shared_ptr<HostContext> host, const fs::path& logDir) {
  bridge.registerService("diagnostics", [host = std::move(host), logDir](const std::string& op, const Call& call,
                                                                         Bridge&) {
    return diagnosticsService(op, call, *host, logDir);
  });
}

}  // namespace hm::services
