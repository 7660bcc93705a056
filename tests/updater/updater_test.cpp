// The updater against a local HTTPS release server (throwaway CA), with keys
// and signatures made by the minisign command and a scratch bundle folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/app_config.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace hm::updater;

namespace {

// The folder comes in as a compile definition and holds the helper scripts that Env runs:
// make_ca.sh, make_bundle.py and release_server.py.
const std::string kTestDir = HM_UPDATER_TEST_DIR;
// A pre-release in SemVer terms, so the plain release 2024.1.1 already counts as newer.
// UpdaterConfig compares it with the application's own version, so the two have to change
// together.
const std::string kCurrent = "2024.1.1-b8081084390";
const std::string kUuid = "77b9a54a-5d94-4d20-9a4b-982f6f35659a";
// The request path that config()'s endpoint comes to once target, architecture and current version
// are filled in. It is the key of the manifest route, so a test that changes currentVersion needs
// a route under another path.
const std::string kManifestPath = "/api/scc/update/" + kUuid + "/linux/x86_64/" + kCurrent;
// The trusted comment of the release that offer() serves.
const std::string kOffered = "heliomark-control-center 2024.2.0 linux-x86_64";

// A file that cannot be opened gives an empty string instead of an error. requests() relies on
// that: with no log written yet it returns an empty list.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folders and replaces earlier content. The stream is a temporary, closed at
// the end of the statement, so a server or command started afterwards sees the complete file.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
// Standard input is /dev/null so that a command cannot sit waiting for a prompt; standard error
// stays visible. A non-zero exit throws, which fails the running test instead of letting it go on
// with half-made files.
void run(const std::string& cmd) {
  if (std::system((cmd + " </dev/null >/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}
std::string base64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL that sodium writes, which must not end up in the
  // string: 3 input bytes give a buffer of 5 and a result of 4 characters.
  out.resize(out.size() - 1);
  return out;
}

// Every path below root with its kind, content, link target and mode bits.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by relative path in a sorted map, so two snapshots compare with == whatever order the
  // folders are read in. Modification times are included: a file rewritten with the same bytes in
  // a later second still shows as changed.
  std::map<std::string, std::string> out;
  // symlink_status looks at root itself without following it. A root that does not exist gives an
  // empty map rather than an exception from the iterator.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    struct stat st;
    lstat(it->path().c_str(), &st);
    // Both numbers are printed in decimal, so mode 0755 appears as 493. The mask keeps the
    // permission bits together with setuid, setgid and sticky, and drops the file type.
    std::string mode = " mode " + std::to_string(st.st_mode & 07777) + " mtime " + std::to_string(st.st_mtime);
    // The link test has to come first, because is_directory() follows links: share/current ->
    // ../bin would otherwise be recorded as a folder and its target would go unchecked. The
    // iterator does not descend into linked folders either.
    if (it->is_symlink())
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir" + mode;
    else
      out[rel] = "file " + readFile(it->path()) + mode;
  }
  return out;
}

// Shared by every test of this process: CA, server, key pairs.
struct Env {
  // Scratch folder for everything in this process: certificates, keys, signatures, port files,
  // both server roots and the test cases' bundles. The destructor removes it as a whole.
  fs::path dir;
  fs::path root;  // the server's files
  fs::path plainRoot;  // a plain-HTTP server's files
  // -1 means not started. The destructor signals only positive ids, since kill() with -1 would
  // reach every process the user may signal.
  pid_t server = -1, plainServer = -1;
  int port = 0, plainPort = 0;
  std::string releaseKey, otherKey;  // Base64 public keys

  // The order matters: the certificate and the keys must exist before the servers start, and the
  // ports are known only after the servers have written their port files. An exception on the way
  // fails the test that first called env().
  Env() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hm-updater-test-XXXXXX";
    dir = mkdtemp(tmpl);
    root = dir / "www";
    fs::create_directories(root);
    run(kTestDir + "/make_ca.sh " + dir.string());
    for (const char* name : {"release", "other"})
      run("minisign -G -W -p " + (dir / name).string() + ".pub -s " + (dir / name).string() + ".key");
    // The whole public key file is encoded, comment line included, because that is the form in
    // which the updater's configuration carries its key.
    releaseKey = base64(readFile(dir / "release.pub"));
    otherKey = base64(readFile(dir / "other.pub"));
    const fs::path portFile = dir / "port";
    server = fork();
    if (server == 0) {
      execl("/usr/bin/python3", "python3", (kTestDir + "/release_server.py").c_str(), root.c_str(),
            (dir / "server.pem").c_str(), (dir / "server.key").c_str(), portFile.c_str(), nullptr);
      // Reached only when exec fails. _exit leaves without running exit handlers or flushing the
      // stream buffers copied from the parent, which would print pending test output twice.
      _exit(127);
    }
    // Waits up to 200 x 25 ms = 5 seconds for the server to announce its port. If it never does,
    // readFile gives an empty string and std::stoi throws, so a server that did not start is
    // noticed here.
    for (int i = 0; i < 200 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port = std::stoi(readFile(portFile));

    plainRoot = dir / "plain";
    fs::create_directories(plainRoot);
    const fs::path plainPortFile = dir / "plain-port";
    plainServer = fork();
    if (plainServer == 0) {
      // The same script, with "-" in place of certificate and key, serves plain HTTP. It has its
      // own root and therefore its own routes and request log, which lets a test tell whether this
      // server was contacted at all.
      execl("/usr/bin/python3", "python3", (kTestDir + "/release_server.py").c_str(), plainRoot.c_str(), "-", "-",
            plainPortFile.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(plainPortFile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    plainPort = std::stoi(readFile(plainPortFile));
  }
  // The servers are stopped and reaped before their folders go away, so none is left running after
  // the test process. Removal uses an error_code because a destructor must not throw.
  ~Env() {
    for (pid_t p : {server, plainServer})
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }

  // Signs a file in the server's folder as a release does; Base64 of the
  // signature file.
  std::string sign(const std::string& file, const std::string& key = "release", bool legacy = false,
                   const std::string& comment = kOffered) const {
    // The signature goes into dir, not into the served root, and reaches the updater only through
    // the manifest. Its name carries the key name, so signatures by "release" and "other" for one
    // file do not overwrite each other; the comment is passed inside single quotes and so must not
    // contain one.
    const fs::path f = root / file, sig = dir / (file + "." + key + ".minisig");
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir / key).string() + ".key -m " + f.string() +
        " -x " + sig.string() + " -t '" + comment + "'");
    return base64(readFile(sig));
  }

  // Writes an archive into the server's folder from a layout (see make_bundle.py).
  void makeBundle(const std::string& file, const Json& layout) const {
    // layout.json is overwritten by each call, which is fine because run() returns only after the
    // script has finished with it.
    writeFile(dir / "layout.json", layout.dump());
    run("/usr/bin/python3 " + kTestDir + "/make_bundle.py " + (root / file).string() + " " + (dir / "layout.json").string());
  }

  // Replaces the whole route table, never merges into it. The tests switch routes while the server
  // keeps running, so they depend on it taking up the new file without a restart.
  void setRoutes(const Json& routes) const { writeFile(root / "routes.json", routes.dump()); }
  // The log has one JSON object per line in order of arrival. SetUp deletes it, so the list covers
  // what was requested since the last SetUp.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::istringstream in(readFile(root / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

// Built on first use, so tests that never call it, such as UpdaterVersions, start no server and
// need no minisign command. It is destroyed at normal process exit; a forked child must therefore
// leave by _exit or a signal.
Env& env() {
  static Env e;
  return e;
}

// The smallest release that still has one entry of each kind: folder, executable, plain file,
// relative symlink that stays inside, and hard link to an entry before it. Failure tests add one
// bad entry to it, so that entry alone can be the cause of a refusal.
Json newBundleSpec() {
  return {{"entries",
           {{{"name", "Heliomark/"}, {"dir", true}},
            {{"name", "Heliomark/bin/heliomark"}, {"data", "new binary"}, {"mode", 0755}},
            {{"name", "Heliomark/share/readme.txt"}, {"data", "new readme"}},
            {{"name", "Heliomark/share/current"}, {"symlink", "../bin"}},
            {{"name", "Heliomark/share/same"}, {"hardlink", "Heliomark/share/readme.txt"}}}}};
}

struct Dialog {
  std::string title, message;
};

// Gives each test an installed old bundle and a Config whose hooks record into the fields below
// instead of showing dialogs or restarting. A test sets routes with offer() or setRoutes(), fills
// answers, calls checkAndPrompt() and then compares the records and the bundle on disk.
class UpdaterTest : public ::testing::Test {
 protected:
  // The bundle sits alone in a folder named after the test. Anything else found in caseDir was
  // therefore put there during the test, which is what leftovers() reports.
  fs::path caseDir, bundle;
  std::deque<bool> answers;  // No once they run out
  std::vector<Dialog> dialogs;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> restarts;
  std::string restartFailure;  // what the restart hook reports
  std::ostringstream err;

  // Some tests also call this directly to get the old bundle back between table cases. It resets
  // files only: answers, dialogs, events and restarts keep their content, so those tests clear
  // what they compare.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    caseDir = env().dir / "cases" / (std::string(info->name()));
    fs::remove_all(caseDir);
    bundle = caseDir / "Heliomark";
    writeFile(bundle / "bin/heliomark", "old binary");
    fs::permissions(bundle / "bin/heliomark", fs::perms(0755));
    writeFile(bundle / "share/readme.txt", "old readme");
    fs::create_symlink("../bin", bundle / "share/current");
    // Without this, requests() would also return requests of earlier tests, as the server and its
    // log are shared. Removing a log that does not exist is not an error.
    fs::remove(env().root / "requests.jsonl");
  }

  // The hooks capture this and errorStream points at a member, so the returned Config must not
  // outlive the fixture. Each call returns a fresh one that a test may alter without affecting
  // others.
  Config config() {
    Config c;
    c.productName = "Heliomark Control Center";
    c.currentVersion = kCurrent;
    // The placeholders are written percent-encoded: %7B%7Btarget%7D%7D is {{target}}. Using that
    // form here makes the tests cover its replacement too; for the values below the result is
    // kManifestPath.
    c.endpoints = {env().base() + "/api/scc/update/" + kUuid +
                   "/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"};
    c.publicKey = env().releaseKey;
    // The local server's certificate comes from the throwaway CA, so https requests to it verify
    // only with this file.
    c.caFile = (env().dir / "ca.pem").string();
    c.target = "linux";
    c.arch = "x86_64";
    c.bundlePath = bundle;
    // Short enough for the stall test to finish quickly; its expected text "no data moved for 2
    // seconds" contains this number.
    c.stallSeconds = 2;
    // Records the dialog before answering, so an unexpected one is counted too. With the answers
    // used up it says No, so a test that sets none gets no further than the first question.
    c.askYesNo = [this](const std::string& t, const std::string& m) {
      dialogs.push_back({t, m});
      if (answers.empty()) return false;
      bool a = answers.front();
      answers.pop_front();
      return a;
    };
    c.restart = [this] {
      restarts.push_back("restart");
      return restartFailure;
    };
    c.emitAll = [this](const std::string& e, const Json& p) { events.emplace_back(e, p); };
    c.errorStream = &err;
    return c;
  }

  // Serves a manifest offering 2024.2.0 with the given archive and signature.
  void offer(const std::string& archive, const std::string& signature, Json extraRoutes = Json::object()) {
    // Routes from the test are kept, except that the manifest path is always replaced. The version
    // is sent with a "v" although the signed comment has none, so these tests also cover dropping
    // the prefix before the two are compared.
    Json routes = extraRoutes;
    routes[kManifestPath] = {{"body", Json{{"version", "v2024.2.0"},
                                           {"notes", "Fixes"},
                                           {"pub_date", "2024-02-01T10:00:00Z"},
                                           {"platforms",
                                            {{"linux-x86_64", {{"url", env().base() + "/dl/" + archive},
                                                               {"signature", signature}}}}}}
                                          .dump()}};
    // A default that gives way to the test's own route for the archive, which is how redirects,
    // stalls and oversized answers are put in its place.
    if (!routes.contains("/dl/" + archive)) routes["/dl/" + archive] = {{"body_file", archive}};
    env().setRoutes(routes);
  }

  // What an install left beside the bundle (a work folder, or anything
  // escaped from the archive).
  std::set<std::string> leftovers() const {
    // Looks one level deep and includes names starting with a dot, which the updater's work
    // folders have. An empty set means that the install cleaned up and that no archive entry
    // landed beside the bundle.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(caseDir))
      if (e.path() != bundle) out.insert(e.path().filename().string());
    return out;
  }

  // Progress events are left out because their number depends on timing; the statuses alone have a
  // fixed order that can be compared.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (auto& [e, p] : events)
      if (e == kStatusEvent) out.push_back(p["status"]);
    return out;
  }
};

TEST(UpdaterConfig, ProductionEndpointAndKey) {
  const auto& u = hm::appConfig().updater;
  EXPECT_TRUE(u.active);
  EXPECT_TRUE(u.dialog);
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_EQ(u.endpoints[0].size(), 149u);
  // Filling the template with the test's values must give exactly the path used by the local
  // server, so the other tests exercise the same address layout as the shipped configuration.
  EXPECT_EQ(fillEndpoint(u.endpoints[0], "linux", "x86_64", kCurrent),
            "https://" + u.host + "/api/scc/update/" + kUuid + "/linux/x86_64/" + kCurrent);
  const Config c = productionConfig(hm::appConfig());
  EXPECT_EQ(c.target + "-" + c.arch, "linux-x86_64");
  EXPECT_EQ(c.currentVersion, kCurrent);

  ASSERT_EQ(u.publicKey.size(), 152u);
  std::string text(200, '\0');
  size_t len = 0;
  // 152 Base64 characters decode to at most 114 bytes, so 200 is ample. With no ignore list and no
  // end pointer, sodium fails on any stray character instead of stopping there, so success means
  // that the entire text was valid.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), u.publicKey.data(),
                              u.publicKey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  text.resize(len);
  EXPECT_EQ(text.rfind("untrusted comment: minisign public key ", 0), 0u);
  // Two line ends: the comment line and the key line, both terminated.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // A well-formed key: a foreign signature fails on the key identifier, not on the key.
  std::string sig = "untrusted comment: x\n" + base64(std::string("ED") + std::string(72, 'a')) +
                    "\ntrusted comment: x\n" + base64(std::string(64, 'b')) + "\n";
  // The signature built above has valid sizes: 2 bytes of algorithm, 8 of key identifier and 64 of
  // signature, then a 64-byte global signature. Parsing therefore succeeds, and the identifier of
  // eight 'a' is the first thing that can be refused.
  EXPECT_EQ(verifyMinisign(u.publicKey, base64(sig), "data"), "Verify signature error: Unexpected key identifier");
}

// Numeric identifiers compare as numbers, so 1.0.0-2 is below 1.0.0-10, while mixed ones compare
// as text, so b9 is above b10. Build metadata takes part in the order here, although SemVer itself
// ignores it: 1.0.0+1 ranks above 1.0.0.
TEST(UpdaterVersions, Ordering) {
  struct Case {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"2024.2.0", "2024.1.1-b8081084390", 1},
      {"2024.1.1", "2024.1.1-b8081084390", 1},
      {"2024.1.1-b8081084390", "2024.1.1-b8081084390", 0},
      {"2024.1.1-b8081084389", "2024.1.1-b8081084390", -1},
      {"2024.1.1-b9", "2024.1.1-b10", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0+1", "1.0.0", 1},
      {"1.0.0+b", "1.0.0+a", 1},
      {"1.0.0+2", "1.0.0+10", -1},
      {"1.0.0+1.a", "1.0.0+1", 1},
  };
  for (const auto& c : cases) {
    auto a = hm::SemVer::parse(c.a), b = hm::SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compareVersions(*a, *b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; a comparison that answered differently by side
    // would make the decision to update depend on argument order.
    EXPECT_EQ(compareVersions(*b, *a), -c.expected) << c.b << " vs " << c.a;
  }
}

// Covers the accepted variations as well as the refusals: "name" may stand for "version", leading
// v's are dropped, and 23:59:60.5 on a leap day is a valid date. 29 February 2023 is refused, as
// is a date with no "T" and no offset, and "1.0" fails for having two numbers instead of three.
TEST(UpdaterManifest, Rules) {
  const std::string key = "linux-x86_64";
  const Json entry = {{"url", "https://h/a.tar.gz"}, {"signature", "c2ln"}};
  struct Case {
    std::string body;
    std::string version;  // expected version, or empty when it fails
    std::string error;    // expected failure text, or its beginning when it ends in "..."
  } cases[] = {
      {Json{{"version", "v2024.2.0"}, {"url", "https://h/x"}, {"signature", "s"}}.dump(), "2024.2.0", ""},
      {Json{{"name", "vv1.2.3-b4+m5"}, {"url", "https://h/x"}, {"signature", "s"}}.dump(), "1.2.3-b4+m5", ""},
      {Json{{"version", "1.0.0"}, {"pub_date", "2024-02-29T23:59:60.5+01:00"}, {"platforms", {{key, entry}}}}.dump(),
       "1.0.0", ""},
      {Json{{"version", "1.0.0"}, {"pub_date", "2023-02-29T10:00:00Z"}, {"platforms", {{key, entry}}}}.dump(), "",
       "JSON error: invalid value for `pub_date`: ..."},
      {Json{{"version", "1.0.0"}, {"pub_date", "2024-02-01 10:00:00"}, {"platforms", {{key, entry}}}}.dump(), "",
       "JSON error: invalid value for `pub_date`: ..."},
      {Json{{"version", "1.0.0"}, {"signature", "s"}}.dump(), "",
       "JSON error: the `url` field was not set on the updater response"},
      {Json{{"version", "1.0.0"}, {"url", "https://h/x"}}.dump(), "",
       "JSON error: the `signature` field was not set on the updater response"},
      {Json{{"version", "1.0.0"}, {"url", "https://h/x"}, {"platforms", {{"darwin-x86_64", entry}}}}.dump(), "",
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {Json{{"url", "https://h/x"}, {"signature", "s"}}.dump(), "", "JSON error: ..."},
      {Json{{"version", "1.0"}, {"url", "https://h/x"}, {"signature", "s"}}.dump(), "", "JSON error: ..."},
      {"<html>not json</html>", "", "JSON error: ..."},
  };
  for (const auto& c : cases) {
    auto r = parseManifest(c.body, key);
    if (c.version.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.body;
      const std::string& e = std::get<std::string>(r);
      if (c.error.ends_with("...")) {
        // Cuts the three dots off and tests for a prefix: rfind with position 0 can match only at
        // the start. The rest of such a message is detail that the test does not pin down.
        EXPECT_EQ(e.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << e;
      } else {
        EXPECT_EQ(e, c.error);
      }
    } else {
      // The std::get in the message runs only when the assertion fails, that is when the result
      // does hold an error text; on success it would throw.
      ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(r)) << c.body << ": " << std::get<std::string>(r);
      EXPECT_EQ(std::get<ReleaseManifest>(r).version.str(), c.version);
    }
  }
  // platforms wins over the top-level address.
  auto both = parseManifest(
      Json{{"version", "1.0.0"}, {"url", "https://top/x"}, {"signature", "top"}, {"platforms", {{key, entry}}}}.dump(),
      key);
  ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(both));
  // The two addresses and the two signatures differ, so a parser that mixed the sources, taking
  // one field from each, would fail one of these checks.
  EXPECT_EQ(std::get<ReleaseManifest>(both).url, "https://h/a.tar.gz");
  EXPECT_EQ(std::get<ReleaseManifest>(both).signature, "c2ln");
}

// A path ending in Contents/MacOS leads two levels up to the .app folder, which is what gets
// replaced on macOS; other folders are the bundle themselves.
TEST(UpdaterInstall, BundlePath) {
  EXPECT_EQ(bundlePathFor("/Applications/Heliomark.app/Contents/MacOS"), fs::path("/Applications/Heliomark.app"));
  EXPECT_EQ(bundlePathFor("/opt/heliomark"), fs::path("/opt/heliomark"));
}

// verifyMinisign returns nullopt for a good signature and the failure text otherwise. The
// prehashed form and the legacy one (-l) must both be accepted, and both must notice one changed
// letter in the data.
TEST_F(UpdaterTest, MinisignForms) {
  writeFile(env().root / "data.bin", "payload");
  const std::string data = "payload";
  EXPECT_EQ(verifyMinisign(env().releaseKey, env().sign("data.bin"), data), std::nullopt);
  EXPECT_EQ(verifyMinisign(env().releaseKey, env().sign("data.bin", "release", true), data), std::nullopt);
  EXPECT_EQ(verifyMinisign(env().releaseKey, env().sign("data.bin", "other"), data),
            "Verify signature error: Unexpected key identifier");
  EXPECT_EQ(verifyMinisign(env().releaseKey, env().sign("data.bin"), "payloaD"),
            "Verify signature error: Invalid signature");
  EXPECT_EQ(verifyMinisign(env().releaseKey, env().sign("data.bin", "release", true), "payloaD"),
            "Verify signature error: Invalid signature");

  // The trusted comment is covered by the global signature.
  std::string sigB64 = env().sign("data.bin");
  std::string text(1000, '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), sigB64.data(), sigB64.size(), nullptr,
                    &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(len);
  const auto pos = text.find("heliomark-control-center");
  ASSERT_NE(pos, std::string::npos);
  // The data and its own signature still match after this edit, so the global signature is the one
  // check left that can refuse it.
  text.replace(pos, 9, "HELIOMARK");  // same length, not what was signed
  EXPECT_EQ(verifyMinisign(env().releaseKey, base64(text), data), "Verify signature error: Invalid signature");

  EXPECT_EQ(verifyMinisign(env().releaseKey, "not base64!", data)->rfind("Signature decoding error: ", 0), 0u);
  EXPECT_EQ(verifyMinisign(env().releaseKey, base64("\xff\xfe not utf-8"), data)->rfind("Signature decoding error: ", 0),
            0u);
  // This text decodes as Base64 and as UTF-8, so it passes the decoding step and fails later for
  // lack of lines. That explains the other prefix than in the two cases above.
  EXPECT_EQ(verifyMinisign(env().releaseKey, base64("one line"), data),
            "Verify signature error: Invalid encoding in minisign data");
}

// The check and the first dialog, answered No.
TEST_F(UpdaterTest, CheckTable) {
  const std::string title = "A new version of Heliomark Control Center is available! ";
  // With no notes in the manifest the message simply ends after the "Release Notes:" line, so the
  // prefix alone is the complete expected text of the "v prefix" case.
  const std::string prefix = "Heliomark Control Center 2024.2.0 is now available -- you have " + kCurrent +
                             ".\n\nWould you like to install it now?\n\nRelease Notes:\n";
  // Quotes, a CRLF, a blank line, a tab and a backslash: characters that escaping or line-end
  // conversion on the way to the dialog would alter.
  const std::string notes = "Say \"hello\" to 'quotes'\nand\r\nline breaks\n\n\ttabs \\ too";
  auto manifest = [&](const std::string& version, Json extra = Json::object()) {
    Json m = {{"version", version}, {"url", env().base() + "/dl/x.tar.gz"}, {"signature", "c2ln"}};
    // Merges extra over the defaults. In "missing platform" the top-level url and signature stay
    // in place, so the case also shows that they are no fallback once platforms is present.
    m.update(extra);
    return Json{{kManifestPath, {{"body", m.dump()}}}};
  };
  struct Case {
    std::string name;
    Json routes;
    std::string current;
    std::string status;  // last status sent; "" = declined at the first dialog
    std::string error;
    std::string message;  // expected dialog message, when one is shown
  } cases[] = {
      {"204", {{kManifestPath, {{"status", 204}}}}, kCurrent, "UPTODATE", "", ""},
      {"v prefix", manifest("v2024.2.0"), kCurrent, "", "", prefix},
      {"release over pre-release", manifest("2024.1.1"), kCurrent, "", "", ""},
      {"equal", manifest(kCurrent), kCurrent, "UPTODATE", "", ""},
      {"older pre-release", manifest("2024.1.1-b8081084389"), kCurrent, "UPTODATE", "", ""},
      {"b9 above b10", manifest("2024.1.1-b9"), "2024.1.1-b10", "", "", ""},
      {"notes unchanged", manifest("2024.2.0", {{"notes", notes}}), kCurrent, "", "", prefix + notes},
      {"missing platform",
       manifest("2024.2.0", {{"platforms", {{"darwin-x86_64", {{"url", "https://h/x"}, {"signature", "s"}}}}}}),
       kCurrent, "ERROR", "the platform `linux-x86_64` was not found on the response `platforms` object", ""},
      {"server error", {{kManifestPath, {{"status", 500}, {"body", "{}"}}}}, kCurrent, "ERROR",
       "Could not fetch a valid release JSON from the remote", ""},
      {"no route", Json::object(), kCurrent, "ERROR", "Could not fetch a valid release JSON from the remote", ""},
      {"redirected check", {{"/moved", {{"redirect", kManifestPath}}}, {kManifestPath, {{"status", 204}}}}, kCurrent,
       "UPTODATE", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.clear();
    events.clear();
    Json routes = c.routes;
    Config cfg = config();
    cfg.currentVersion = c.current;
    if (c.name == "redirected check") cfg.endpoints = {env().base() + "/moved"};
    // With currentVersion 2024.1.1-b10 the updater asks for a path ending in that version, so the
    // route is copied there. The loop reads c.routes and writes to the separate copy, which keeps
    // its iterators valid.
    if (c.current != kCurrent) {  // the path carries the current version
      for (auto& [path, route] : c.routes.items())
        if (path == kManifestPath) routes["/api/scc/update/" + kUuid + "/linux/x86_64/" + c.current] = route;
    }
    env().setRoutes(routes);
    const Outcome out = checkAndPrompt(cfg);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.error, c.error);
    // answers stays empty in this test, so an offered update is declined at its first dialog;
    // results with a status must not show any.
    EXPECT_EQ(dialogs.size(), c.status.empty() ? 1u : 0u);
    if (!dialogs.empty()) {
      EXPECT_EQ(dialogs[0].title, title);
      if (!c.message.empty()) {
        EXPECT_EQ(dialogs[0].message, c.message);
      }
    }
    if (c.status.empty()) {
      // Declining is not an outcome worth reporting: no status event is sent, whereas the other
      // results send exactly one.
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, kStatusEvent);
      // The error member is always present and is JSON null when there is none, not an empty
      // string.
      EXPECT_EQ(events[0].second,
                (Json{{"status", c.status}, {"error", c.error.empty() ? Json(nullptr) : Json(c.error)}}));
    }
  }
  auto reqs = env().requests();
  ASSERT_FALSE(reqs.empty());
  // The log covers the whole table; its first entry is the check made by the "204" case.
  EXPECT_EQ(reqs[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(snapshot(bundle).at("share/readme.txt").rfind("file old readme", 0), 0u);
}

TEST_F(UpdaterTest, InstallsAndRestartDeclinedKeepsRunning) {
  env().makeBundle("good.tar.gz", newBundleSpec());
  offer("good.tar.gz", env().sign("good.tar.gz"));
  // Yes to installing, No to restarting: the new version is on disk while the running process
  // carries on.
  answers = {true, false};
  const Outcome out = checkAndPrompt(config());
  EXPECT_EQ(out.status, "DONE") << out.error;
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].title, "Ready to Restart");
  EXPECT_EQ(dialogs[1].message, "The installation was successful, do you want to restart the application now?");
  EXPECT_TRUE(restarts.empty());

  EXPECT_EQ(statuses(), (std::vector<std::string>{"DOWNLOADED", "DONE"}));
  const auto size = fs::file_size(env().root / "good.tar.gz");
  uint64_t received = 0;
  for (auto& [e, p] : events)
    if (e == kProgressEvent) {
      // chunkLength is the amount since the previous event, not a running total, so the sum has to
      // equal the archive's size. contentLength repeats the full size in each event.
      received += p["chunkLength"].get<uint64_t>();
      EXPECT_EQ(p["contentLength"], size);
    }
  EXPECT_EQ(received, size);

  const auto reqs = env().requests();
  // One check and one download: the archive is fetched once and the manifest is not asked for
  // again.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["headers"]["Accept"], "application/octet-stream");
  EXPECT_EQ(reqs[1]["headers"]["User-Agent"], kUserAgent);

  EXPECT_EQ(readFile(bundle / "bin/heliomark"), "new binary");
  EXPECT_EQ(readFile(bundle / "share/readme.txt"), "new readme");
  EXPECT_EQ(readFile(bundle / "share/same"), "new readme");
  // The link is recreated with its text as it was in the archive, not resolved to a full path or
  // replaced by a copy of its target.
  EXPECT_EQ(fs::read_symlink(bundle / "share/current"), fs::path("../bin"));
  EXPECT_TRUE((fs::status(bundle / "bin/heliomark").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(leftovers(), std::set<std::string>{}) << "the backup is deleted";
}

TEST_F(UpdaterTest, LegacySignatureAndRestart) {
  env().makeBundle("legacy.tar.gz", newBundleSpec());
  offer("legacy.tar.gz", env().sign("legacy.tar.gz", "release", true));
  answers = {true, true};
  // The hook reports a failed start. By then the new version is installed, so the outcome stays
  // "DONE" and the reason goes to the error stream.
  restartFailure = "no such executable";
  const Outcome out = checkAndPrompt(config());
  EXPECT_EQ(out.status, "DONE") << out.error;
  EXPECT_EQ(restarts.size(), 1u);
  EXPECT_EQ(err.str(), "application failed to start: no such executable\n");
  EXPECT_EQ(readFile(bundle / "bin/heliomark"), "new binary");
}

TEST_F(UpdaterTest, FollowsFiveDownloadRedirects) {
  Json routes;
  // Builds /r0 -> /r1 -> /r2 -> /r3 -> /r4 -> /dl/r.tar.gz, which is five redirects, the highest
  // number that must work; six are refused in FailedUpdatesLeaveBundleIntact.
  for (int i = 0; i < 5; ++i)
    routes["/r" + std::to_string(i)] = {{"redirect", i == 4 ? "/dl/r.tar.gz" : "/r" + std::to_string(i + 1)}};
  env().makeBundle("r.tar.gz", newBundleSpec());
  const std::string sig = env().sign("r.tar.gz");
  offer("r.tar.gz", sig, routes);
  Json all = Json::parse(readFile(env().root / "routes.json"));
  // The body is a manifest serialised into a string inside the routes file, so its url can be
  // changed only by parsing it, editing it and dumping it again. The signature stays valid because
  // it covers the archive's bytes and not the address.
  std::string m = all[kManifestPath]["body"];
  Json manifest = Json::parse(m);
  manifest["platforms"]["linux-x86_64"]["url"] = env().base() + "/r0";
  all[kManifestPath]["body"] = manifest.dump();
  env().setRoutes(all);
  answers = {true, false};
  EXPECT_EQ(checkAndPrompt(config()).status, "DONE");
}

// Failures after the first Yes: each leaves the installed bundle exactly as it was.
TEST_F(UpdaterTest, FailedUpdatesLeaveBundleIntact) {
  Json layout = newBundleSpec();
  // Puts the extra entry at the end, after good files have been unpacked, or at index 1, right
  // behind the top folder. The two positions check that a refusal cleans up equally well late and
  // early in an extraction.
  auto withEntry = [&](Json extra, bool atEnd = true) {
    Json s = newBundleSpec();
    if (atEnd)
      s["entries"].push_back(extra);
    else
      s["entries"].insert(s["entries"].begin() + 1, extra);
    return s;
  };
  struct Case {
    std::string name;
    Json layout;
    std::string signer = "release";
    std::string error;  // exact, or a beginning when it ends in "..."
    std::function<void(Json&)> tweak = nullptr;  // changes the routes
  };
  std::vector<Case> cases = {
      {"other key", layout, "other", "Verify signature error: Unexpected key identifier"},
      {"parent dir entry", withEntry({{"name", "Heliomark/../escaped.txt"}, {"data", "x"}}), "release",
       "cannot extract path with parent dir component"},
      {"parent dir in the middle", withEntry({{"name", "Heliomark/share/../../escaped.txt"}, {"data", "x"}}, false),
       "release", "cannot extract path with parent dir component"},
      {"absolute path", withEntry({{"name", "/tmp/escaped.txt"}, {"data", "x"}}), "release",
       "cannot extract absolute path ..."},
      {"escaping symlink", withEntry({{"name", "Heliomark/share/up"}, {"symlink", "../../escaped"}}), "release",
       "cannot extract link pointing outside the bundle: ..."},
      {"absolute symlink", withEntry({{"name", "Heliomark/etc"}, {"symlink", "/etc"}}), "release",
       "cannot extract link pointing outside the bundle: ..."},
      {"symlink via inner dots", withEntry({{"name", "Heliomark/l"}, {"symlink", "share/current/../../x"}}),
       "release", "cannot extract link pointing outside the bundle: ..."},
      {"hard link outside", withEntry({{"name", "Heliomark/passwd"}, {"hardlink", "/etc/passwd"}}), "release",
       "cannot extract absolute path ..."},
      // share/current -> ../bin is fine where it is; a second name for it at
      // the top would lead out of the bundle.
      {"hard link to a symlink", withEntry({{"name", "Heliomark/escape"}, {"hardlink", "Heliomark/share/current"}}),
       "release", "cannot extract hard link Heliomark/escape: share/current is not a regular file of the update"},
      {"hard link through a symlinked folder",
       withEntry({{"name", "Heliomark/twice"}, {"hardlink", "Heliomark/share/current/heliomark"}}), "release",
       "cannot extract hard link ..."},
      {"hard link to a folder", withEntry({{"name", "Heliomark/dir"}, {"hardlink", "Heliomark/share"}}), "release",
       "cannot extract hard link ..."},
      {"write through link",
       [&] {
         // The link root -> . does not leave the bundle by itself. The second entry then names a
         // path that passes through the link, and such an archive must be refused as well.
         Json s = withEntry({{"name", "Heliomark/root"}, {"symlink", "."}});
         s["entries"].push_back({{"name", "Heliomark/root/x"}, {"data", "x"}});
         return s;
       }(),
       "release", "cannot extract ..."},
      {"plain tar", [&] { Json s = layout; s["gzip"] = false; return s; }(), "release",
       "the update is not a gzip-compressed tar archive: ..."},
      {"download 404", layout, "release", "Network error: Download request failed with status: 404 Not Found",
       [](Json& r) { r.erase("/dl/case.tar.gz"); }},
      {"truncated body", layout, "release", "Network error: ...",
       [](Json& r) { r["/dl/case.tar.gz"]["content_length"] = 100000; }},
      {"six redirects", layout, "release", "Network error: ...",
       [](Json& r) {
         // Gives case.tar.gz -> case.tar.gz1 -> ... -> case.tar.gz6: the first name has no number,
         // so i = 0 to 5 makes six redirects. The last address serves the real archive, so the
         // length of the chain is the sole reason to fail.
         for (int i = 0; i < 6; ++i)
           r["/dl/case.tar.gz" + std::string(i ? std::to_string(i) : "")] = {
               {"redirect", "/dl/case.tar.gz" + std::to_string(i + 1)}};
         r["/dl/case.tar.gz6"] = {{"body_file", "case.tar.gz"}};
       }},
      {"undecodable signature", layout, "", "Signature decoding error: ..."},
  };
  // Taken once for all cases and the bundle is not rebuilt between them, so damage done by one
  // case cannot be hidden by a fresh setup.
  const auto before = snapshot(bundle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    dialogs.clear();
    env().makeBundle("case.tar.gz", c.layout);
    // An empty signer stands for a signature that is not Base64. The others sign the archive just
    // built, so apart from "other key" the signature is good and the refusal must come from the
    // archive or the download.
    offer("case.tar.gz", c.signer.empty() ? "%%%" : env().sign("case.tar.gz", c.signer));
    if (c.tweak) {
      Json routes = Json::parse(readFile(env().root / "routes.json"));
      // Runs after offer(), on the routes it wrote, so a case states only its difference from a
      // working release.
      c.tweak(routes);
      env().setRoutes(routes);
    }
    // The second Yes must stay unused. Were the updater to reach the restart question after a
    // failure, the dialog count and restarts below would both show it.
    answers = {true, true};
    const Outcome out = checkAndPrompt(config());
    EXPECT_EQ(out.status, "ERROR");
    if (c.error.ends_with("...")) {
      EXPECT_EQ(out.error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << out.error;
    } else {
      EXPECT_EQ(out.error, c.error);
    }
    EXPECT_EQ(dialogs.size(), 1u) << "no dialog for failures";
    EXPECT_EQ(statuses().back(), "ERROR");
    EXPECT_EQ(snapshot(bundle), before);
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    EXPECT_TRUE(restarts.empty());
  }
}

TEST_F(UpdaterTest, DiskFullDuringExtractionRollsBack) {
  Json layout = newBundleSpec();
  // 1 MiB against a limit of 64 KiB, so this file fails part way through, after the smaller
  // entries before it have been written.
  layout["entries"].push_back({{"name", "Heliomark/share/big.bin"}, {"size", 1 << 20}});
  env().makeBundle("big.tar.gz", layout);
  offer("big.tar.gz", env().sign("big.tar.gz"));
  const auto before = snapshot(bundle);
  // A file-size limit stands in for a full disk: writes past it fail.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered; a process may raise that again up to the hard limit without
  // privileges. Archive and signature were made beforehand because child processes inherit the
  // limit.
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  answers = {true, true};
  const Outcome out = checkAndPrompt(config());
  // Restored before the checks, since the limit holds for the whole process and would affect the
  // tests that follow. The signal is ignored because its default action would end the process
  // instead of letting the write fail.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(out.status, "ERROR");
  EXPECT_EQ(out.error.rfind("cannot write the update", 0), 0u) << out.error;
  // Which file, and the system's reason.
  EXPECT_NE(out.error.find("share/big.bin"), std::string::npos) << out.error;
  EXPECT_NE(out.error.find("File too large"), std::string::npos) << out.error;
  EXPECT_EQ(snapshot(bundle), before);
  EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// The install never uses the temporary area: a missing or unusable TMPDIR
// changes nothing, and the work folder is gone afterwards.
TEST_F(UpdaterTest, UnusableTemporaryArea) {
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string savedValue = saved ? saved : "";
  // Placed one level above caseDir, where leftovers() does not look.
  writeFile(caseDir / "../not-a-folder", "x");
  for (const std::string& tmp : {std::string("/nonexistent/hm-updater"), (caseDir / "../not-a-folder").string()}) {
    SCOPED_TRACE(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    events.clear();
    env().makeBundle("tmpdir.tar.gz", newBundleSpec());
    offer("tmpdir.tar.gz", env().sign("tmpdir.tar.gz"));
    answers = {true, false};
    const Outcome out = checkAndPrompt(config());
    EXPECT_EQ(out.status, "DONE") << out.error;
    EXPECT_EQ(readFile(bundle / "bin/heliomark"), "new binary");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
  }
  // An originally unset variable is unset again; setting it to an empty string would be a
  // different environment for later tests.
  saved ? setenv("TMPDIR", savedValue.c_str(), 1) : unsetenv("TMPDIR");
}

// A bundle whose folder cannot change (immutable parent): no work folder
// can be made beside it, nothing is touched.
TEST_F(UpdaterTest, BundleThatCannotBeMovedIsUntouched) {
  env().makeBundle("move.tar.gz", newBundleSpec());
  offer("move.tar.gz", env().sign("move.tar.gz"));
  const auto before = snapshot(bundle);
  const std::string folder = " " + caseDir.string() + " 2>/dev/null";
  // The immutable flag stops root too, which mere permission bits would not. Setting it needs
  // privileges and a file system that supports it, so the test is skipped where the command fails.
  if (std::system(("chattr +i" + folder).c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
  // Clears the flag when the test ends, by whatever way. While it is set the folder can be neither
  // emptied nor deleted, so the environment's final clean-up would leave it behind.
  struct Unfreeze {
    std::string cmd;
    ~Unfreeze() { (void)std::system(cmd.c_str()); }
  } unfreeze{"chattr -i" + folder};
  answers = {true, true};
  const Outcome out = checkAndPrompt(config());
  EXPECT_EQ(out.status, "ERROR");
  EXPECT_EQ(out.error, "cannot create a work folder beside " + bundle.string() + ": Operation not permitted");
  EXPECT_EQ(snapshot(bundle), before);
  EXPECT_EQ(leftovers(), std::set<std::string>{});
  EXPECT_TRUE(restarts.empty());
}

// The signature's trusted comment must name this product, exactly the
// offered version and this build's target; otherwise nothing is installed.
TEST_F(UpdaterTest, TrustedCommentBindsTheRelease) {
  env().makeBundle("bound.tar.gz", newBundleSpec());
  // The refusal quotes both sides: the signed comment, then the expected one. An older version
  // thus reads: the signed release is "... 2023.1.0 ...", not "... 2024.2.0 ...".
  const std::string refused = "Verify signature error: the signed release is \"";
  const std::string expected = "\", not \"" + kOffered + "\"";
  struct Case {
    std::string name, comment, error;  // no error: installed
  } cases[] = {
      {"right", kOffered, ""},
      {"older version", "heliomark-control-center 2023.1.0 linux-x86_64",
       refused + "heliomark-control-center 2023.1.0 linux-x86_64" + expected},
      {"running version", "heliomark-control-center " + kCurrent + " linux-x86_64",
       refused + "heliomark-control-center " + kCurrent + " linux-x86_64" + expected},
      {"other product", "other-app 2024.2.0 linux-x86_64", refused + "other-app 2024.2.0 linux-x86_64" + expected},
      {"other target", "heliomark-control-center 2024.2.0 darwin-x86_64",
       refused + "heliomark-control-center 2024.2.0 darwin-x86_64" + expected},
      {"free text", "timestamp:1700000000\tfile:bound.tar.gz", refused + "timestamp:1700000000\tfile:bound.tar.gz" + expected},
      {"edited after signing", "", "Verify signature error: Invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    // The "right" case installs the new version, so the old bundle has to be put back before the
    // next case takes its snapshot.
    SetUp();
    const auto before = snapshot(bundle);
    // An empty comment selects the case edited by hand, which is first signed properly for
    // 2024.1.0.
    std::string sig = env().sign("bound.tar.gz", "release", false, c.comment.empty() ? "heliomark-control-center 2024.1.0 linux-x86_64" : c.comment);
    if (c.comment.empty()) {
      // Turn the signed 2024.1.0 into the offered 2024.2.0 by hand.
      std::string text(1000, '\0');
      size_t len = 0;
      sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), sig.data(), sig.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
      text.resize(len);
      const auto pos = text.find("2024.1.0");
      ASSERT_NE(pos, std::string::npos);
      // Eight characters for eight. The comment now names the offered release exactly, so
      // comparing names would pass; the signature over the comment has to catch the change.
      text.replace(pos, 8, "2024.2.0");
      sig = base64(text);
    }
    offer("bound.tar.gz", sig);
    answers = {true, false};
    const Outcome out = checkAndPrompt(config());
    if (c.error.empty()) {
      EXPECT_EQ(out.status, "DONE") << out.error;
      EXPECT_EQ(readFile(bundle / "bin/heliomark"), "new binary");
    } else {
      EXPECT_EQ(out.status, "ERROR");
      EXPECT_EQ(out.error, c.error);
      // "DOWNLOADED" comes first: the comment is judged after the archive has arrived and before
      // anything in the bundle is touched.
      EXPECT_EQ(statuses(), (std::vector<std::string>{"DOWNLOADED", "ERROR"}));
      EXPECT_EQ(snapshot(bundle), before);
    }
    EXPECT_EQ(leftovers(), std::set<std::string>{});
  }
}

// An https request never follows a redirect to plain http, for the check
// and for the download; the plain server never sees a request.
TEST_F(UpdaterTest, HttpsNeverRedirectsToHttp) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(env().plainPort);
  env().makeBundle("plain.tar.gz", newBundleSpec());
  // The plain server offers a complete, properly signed release, and its manifest is valid too. An
  // updater that followed the redirect would succeed, so the failure can only come from the change
  // of scheme.
  fs::copy_file(env().root / "plain.tar.gz", env().plainRoot / "plain.tar.gz", fs::copy_options::overwrite_existing);
  const std::string sig = env().sign("plain.tar.gz");
  Json manifest = {{"version", "2024.2.0"}, {"url", plain + "/plain.tar.gz"}, {"signature", sig}};
  writeFile(env().plainRoot / "routes.json",
            Json{{kManifestPath, {{"body", manifest.dump()}}}, {"/plain.tar.gz", {{"body_file", "plain.tar.gz"}}}}.dump());
  // The log must not exist beforehand, because its absence at the end is the proof that no request
  // arrived.
  fs::remove(env().plainRoot / "requests.jsonl");

  env().setRoutes({{kManifestPath, {{"redirect", plain + kManifestPath}}}});
  Outcome out = checkAndPrompt(config());
  EXPECT_EQ(out.status, "ERROR");
  EXPECT_EQ(out.error, "Could not fetch a valid release JSON from the remote");

  // The check now succeeds over https and the archive's address redirects, so the refusal is
  // tested in the download alone. Here the reason is reported, while a failed check gives its one
  // general message.
  offer("plain.tar.gz", sig, {{"/dl/plain.tar.gz", {{"redirect", plain + "/plain.tar.gz"}}}});
  answers = {true, false};
  out = checkAndPrompt(config());
  EXPECT_EQ(out.status, "ERROR");
  EXPECT_EQ(out.error.rfind("Network error: refused a redirect from https to another scheme", 0), 0u) << out.error;
  EXPECT_FALSE(fs::exists(env().plainRoot / "requests.jsonl"));
  EXPECT_EQ(readFile(bundle / "bin/heliomark"), "old binary");
}

// A server that accepts and then says nothing fails the request once the
// stall limit has passed, for the check and for the download.
TEST_F(UpdaterTest, SilentServerHitsTheStallLimit) {
  env().setRoutes({{kManifestPath, {{"stall", 30}, {"status", 204}}}});
  const auto t0 = std::chrono::steady_clock::now();
  Outcome out = checkAndPrompt(config());
  EXPECT_EQ(out.status, "ERROR");
  EXPECT_EQ(out.error, "Could not fetch a valid release JSON from the remote");
  // The server would answer after 30 seconds; finishing in under 25 shows that the client gave up
  // by itself. The margin above the 2-second limit allows for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));

  env().makeBundle("slow.tar.gz", newBundleSpec());
  offer("slow.tar.gz", env().sign("slow.tar.gz"), {{"/dl/slow.tar.gz", {{"stall", 30}, {"body_file", "slow.tar.gz"}}}});
  answers = {true, false};
  out = checkAndPrompt(config());
  EXPECT_EQ(out.status, "ERROR");
  EXPECT_EQ(out.error, "Network error: no data moved for 2 seconds");
  EXPECT_EQ(readFile(bundle / "bin/heliomark"), "old binary");
}

// The release server's answers are read only up to their limits: an update
// check that never ends, a release announced larger than the cap (refused at
// its headers: the body below is never sent in full) or one that never ends.
// Each ends in "ERROR" with nothing written beside the bundle.
TEST_F(UpdaterTest, AnswersAreReadOnlyUpToTheirLimits) {
  const auto before = snapshot(bundle);
  // One answer announces no length, the other 1 GiB (1 << 30). Both must stop at the limit for a
  // check, before a dialog is shown.
  for (const Json& route : {Json{{"endless", true}}, Json{{"endless", true}, {"content_length", 1 << 30}}}) {
    SCOPED_TRACE(route.dump());
    env().setRoutes({{kManifestPath, route}});
    events.clear();
    const Outcome out = checkAndPrompt(config());
    EXPECT_EQ(out.status, "ERROR");
    EXPECT_EQ(out.error, "Could not fetch a valid release JSON from the remote");
    EXPECT_TRUE(dialogs.empty());
  }

  struct Case {
    const char* what;
    Json route;
    uint64_t cap;
    std::string error;
  } cases[] = {
      {"announced over the cap, then cut short", {{"body", "x"}, {"content_length", 600 << 20}}, hm::kMaxReleaseBytes,
       "the release is larger than 512 MiB"},
      {"announced over the cap, endless", {{"endless", true}, {"content_length", 1 << 30}}, hm::kMaxReleaseBytes,
       "the release is larger than 512 MiB"},
      {"no length, endless", {{"endless", true}}, 2 << 20, "the release is larger than 2 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Never verified: the download fails first.
    offer("endless.tar.gz", base64("untrusted comment: not reached\n"), {{"/dl/endless.tar.gz", c.route}});
    answers = {true, true};
    events.clear();
    // The local variable hides the method of the same name, hence this->.
    Config config = this->config();
    config.maxReleaseBytes = c.cap;
    const Outcome out = checkAndPrompt(config);
    EXPECT_EQ(out.status, "ERROR");
    EXPECT_EQ(out.error, c.error);
    // No "DOWNLOADED": a release over the cap never counts as received, so neither signature nor
    // archive is looked at.
    EXPECT_EQ(statuses(), std::vector<std::string>{"ERROR"});
    EXPECT_EQ(snapshot(bundle), before);
    EXPECT_EQ(leftovers(), std::set<std::string>{});
  }
}

// Download progress comes at most ten times a second, plus the last, and the
// chunk lengths still add up to the whole release.
TEST_F(UpdaterTest, DownloadProgressIsThrottled) {
  // 16 MiB that are not an archive, signed with the other key: the download runs to its end and
  // the signature check then stops the update, so nothing is installed.
  writeFile(env().root / "big.bin", std::string(16 << 20, 'r'));
  offer("big.bin", env().sign("big.bin", "other"));
  answers = {true};
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome out = checkAndPrompt(config());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(out.error, "Verify signature error: Unexpected key identifier");
  uint64_t received = 0, count = 0;
  for (auto& [e, p] : events)
    if (e == kProgressEvent) {
      received += p["chunkLength"].get<uint64_t>();
      ++count;
    }
  EXPECT_EQ(received, 16u << 20);
  EXPECT_GE(count, 1u);
  // Ten a second, plus one for the first and one for the last: a run of 0.5 seconds may send up to
  // 7 events. The measured time includes the check and the verification, so the bound is never too
  // tight.
  EXPECT_LE(double(count), seconds * 10 + 2) << count << " events in " << seconds << " s";
}

// A process killed at any point of an install: the next start finds the
// previous version whole (put back where it had been replaced already) and
// no work folder.
TEST_F(UpdaterTest, KilledInstallIsUndoneAtNextStart) {
  // 5 entries plus 20 more make 25, so the kill after entry 12 falls in the middle of the
  // extraction.
  Json layout = newBundleSpec();
  for (int i = 0; i < 20; ++i)
    layout["entries"].push_back({{"name", "Heliomark/share/f" + std::to_string(i)}, {"data", std::string(i, 'x')}});
  env().makeBundle("killed.tar.gz", layout);
  const std::string archive = readFile(env().root / "killed.tar.gz");
  struct Point {
    std::string name;
    size_t entry;  // killed after this many entries; 0: at a later point
    std::string when;
    std::string log;
  } points[] = {
      {"first entry", 1, "", "an interrupted update of ... was discarded; the installed version is unchanged"},
      {"middle", 12, "", "an interrupted update of ... was discarded; the installed version is unchanged"},
      {"extracted, not in place", 0, "before", "an interrupted update of ... was discarded; the installed version is unchanged"},
      {"in place, not committed", 0, "after", "restored the previous version of ... after an interrupted update"},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    SetUp();
    const auto before = snapshot(bundle);
    // The install runs in a child so that it can be killed for real. SIGKILL cannot be caught: no
    // destructor and no rollback runs, and the disk stays as it was at that moment.
    const pid_t child = fork();
    if (child == 0) {
      InstallHooks hooks;
      hooks.afterEntry = [&](size_t n) {
        if (n == p.entry) raise(SIGKILL);
      };
      hooks.beforeSwap = [&] {
        if (p.when == "before") raise(SIGKILL);
      };
      hooks.afterSwap = [&] {
        if (p.when == "after") raise(SIGKILL);
      };
      installBundle(archive, bundle, hooks);
      // Reached only if no hook fired; the normal exit then fails the signal check below. _exit
      // also keeps the child from destroying the shared Env, which would stop the servers and
      // delete the folder under the parent.
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(leftovers().size(), 1u) << "the work folder of the killed install";

    const auto restored = restoreInterruptedInstall(bundle);
    const auto& done = restored.log;
    ASSERT_EQ(done.size(), 1u);
    // True only where the new version was already in place and had to be swapped back; in the
    // other cases the bundle on disk was still the old one.
    EXPECT_EQ(restored.bundleReplaced, p.when == "after");
    // The part before "...", for example "an interrupted update of ", is compared as a prefix; the
    // bundle's path that follows it is checked separately.
    const std::string head = p.log.substr(0, p.log.find("..."));
    EXPECT_EQ(done[0].rfind(head, 0), 0u) << done[0];
    EXPECT_NE(done[0].find(bundle.string()), std::string::npos) << done[0];
    EXPECT_EQ(snapshot(bundle), before);
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    // A second call finds nothing and changes nothing, so running it at each start is harmless.
    EXPECT_TRUE(restoreInterruptedInstall(bundle).log.empty()) << "nothing left to do";
  }

  // A work folder of another bundle in the same place, and a committed
  // install's leftover: the first is left alone, the second removed.
  SetUp();
  // Its in-progress file names "Other" and not this bundle, so another application's update may be
  // under way there and must not be disturbed.
  writeFile(caseDir / ".heliomark-update-other1/in-progress", "Other\n1 2\n");
  // Has no in-progress file, which marks an install that was already committed: what remains is
  // the old version, to be deleted and not restored.
  fs::create_directories(caseDir / ".heliomark-update-done01/Heliomark/bin");
  EXPECT_EQ(restoreInterruptedInstall(bundle).log.size(), 1u);
  EXPECT_EQ(leftovers(), std::set<std::string>{".heliomark-update-other1"});
  fs::remove_all(caseDir / ".heliomark-update-other1");
}

}  // namespace
