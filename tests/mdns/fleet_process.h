/*
 * Starts a child program on a JSON description kept in a temporary folder, takes its control
 * address from the first line it prints, and then exchanges JSON with it over HTTP. The
 * constructor returns only after that line, so host_ and port_ are set before get, post or del can
 * run. Each object owns the process, the read end of its output pipe and the folder; the
 * destructor gives them up, and kill9 ends the process earlier.
 */
#pragma once
// Runs tests/fleet/fleet as a child process and talks to its control endpoint.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace hm::test {

inline std::filesystem::path sourceDir() { return HM_SOURCE_DIR; }

// A new folder of its own: process ids repeat across the private PID
// namespaces the suites run in, so they name nothing uniquely.
inline std::filesystem::path uniqueTempDir(const std::string& prefix) {
  std::string t = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X characters inside t, so afterwards t is the name of the new folder.
  if (!::mkdtemp(t.data())) throw std::runtime_error("cannot make a folder below " + t);
  return t;
}

class FleetProcess {
 public:
  // Starts the fleet with the description; on the device side of a veth
  // setup when `deviceSide` (through $HM_NETNS_DEVICES). Waits until it is ready.
  explicit FleetProcess(const nlohmann::json& description, bool deviceSide = false) {
    auto dir = uniqueTempDir("hm-fleet-");
    descFile_ = dir / "fleet.json";
    std::ofstream(descFile_) << description.dump();
    // Port 0 lets the system pick a free port; the real one comes back in the ready line.
    std::string control = deviceSide ? "10.213.0.2:0" : "127.0.0.1:0";
    std::vector<std::string> argv;
    if (deviceSide) {
      const char* pre = std::getenv("HM_NETNS_DEVICES");
      if (!pre) throw std::runtime_error("HM_NETNS_DEVICES not set: run under scripts/netns --veth");
      std::istringstream is(pre);
      // Splits on white space only, without quoting, so no single argument of the prefix can
      // contain a space.
      for (std::string w; is >> w;) argv.push_back(w);
    }
    argv.push_back((sourceDir() / "tests/fleet/fleet").string());
    argv.push_back(descFile_.string());
    argv.push_back("--control");
    argv.push_back(control);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> cargv;
    // These pointers reach into the strings of argv, which must stay unchanged until the spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0)
      throw std::runtime_error("cannot start the fleet");
    posix_spawn_file_actions_destroy(&fa);
    // While the parent kept this write end open, read() would never report the end of output if
    // the child died early.
    close(out[1]);
    fd_ = out[0];

    std::string line = readLine(std::chrono::seconds(60));
    auto ready = nlohmann::json::parse(line);
    std::string url = ready.at("control");  // http://host:port
    // Skips the 7 characters of the scheme; "host:4100" is then split at its last colon into host
    // and 4100.
    auto hostPort = url.substr(7);
    auto colon = hostPort.rfind(':');
    host_ = hostPort.substr(0, colon);
    port_ = std::stoi(hostPort.substr(colon + 1));
  }

  ~FleetProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      // Allows 50 times 100 ms, about 5 s, for a clean exit. Once the child is reaped here, the
      // next waitpid gives -1, not 0, so SIGKILL is skipped.
      for (int i = 0; i < 50 && waitpid(pid_, &st, WNOHANG) == 0; ++i) usleep(100000);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(descFile_.parent_path(), ec);
  }

  // Ends the fleet without goodbyes (SIGKILL): every device just goes silent.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    // Tells the destructor that nothing is left to signal or reap; it still closes the pipe and
    // removes the folder.
    pid_ = -1;
  }

  nlohmann::json get(const std::string& path) {
    httplib::Client c(host_, port_);
    auto r = c.Get(path.c_str());
    if (!r || r->status != 200) throw std::runtime_error("fleet GET " + path + " failed");
    return nlohmann::json::parse(r->body);
  }

  nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    httplib::Client c(host_, port_);
    auto r = c.Post(path.c_str(), body.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("fleet POST " + path + " failed");
    return nlohmann::json::parse(r->body);
  }

  nlohmann::json del(const std::string& path) {
    httplib::Client c(host_, port_);
    auto r = c.Delete(path.c_str());
    if (!r || r->status != 200) throw std::runtime_error("fleet DELETE " + path + " failed");
    return nlohmann::json::parse(r->body);
  }

 private:
  std::string readLine(std::chrono::seconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      // One byte at a time, so nothing after the newline is taken from the pipe.
      ssize_t n = read(fd_, &c, 1);
      if (n <= 0) throw std::runtime_error("the fleet ended before it was ready");
      if (c == '\n') return line;
      line += c;
    }
    throw std::runtime_error("the fleet did not get ready");
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  std::filesystem::path descFile_;
};

}  // namespace hm::test
