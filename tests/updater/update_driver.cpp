// Runs the self-update against an installed copy the way the running app
// would, with the release server, its CA and the signing key injected:
//   hm_update_driver --server https://127.0.0.1:PORT --ca CA.pem --key BASE64
//                    --bundle DIR --answers yes,yes --report FILE -- EXE [ARGS...]
// Dialog answers come from --answers (No once they run out). --kill-at
// entry:N, staged or swapped ends the process with SIGKILL after the Nth
// extracted entry, once the new version is complete beside the bundle, or
// once it is in place but not committed; --entry-delay-ms MS slows the
// extraction down (for a quit while it runs). The restart
// starts EXE with ARGS, as the app starts itself again, and then this process
// ends with status 0. Dialogs, events, the restarted process id and the
// outcome go to the report file, one JSON object a line.
#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <thread>

#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "updater/updater.h"

extern char** environ;

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> restartArgs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      restartArgs.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::cerr << "bad argument " << a << "\n";
      return 2;
    }
    opt[a.substr(2)] = argv[++i];
  }
  for (const char* required : {"server", "ca", "key", "bundle", "report"})
    if (!opt.count(required) || restartArgs.empty()) {
      std::cerr << "usage: see the comment at the top of update_driver.cpp\n";
      return 2;
    }

  std::ofstream report(opt["report"]);
  std::mutex reportLock;
  auto write = [&](const hm::updater::Json& line) {
    std::lock_guard lock(reportLock);
    report << line.dump() << std::endl;
  };
  std::deque<bool> answers;
  for (size_t start = 0; start < opt["answers"].size();) {
    size_t comma = opt["answers"].find(',', start);
    if (comma == std::string::npos) comma = opt["answers"].size();
    answers.push_back(opt["answers"].substr(start, comma - start) == "yes");
    start = comma + 1;
  }

  // The shipped configuration; only where it looks for releases and whom it
  // trusts are replaced.
  const hm::AppConfig& app = hm::appConfig();
  hm::updater::Config c = hm::updater::productionConfig(app);
  const std::string productionBase = "https://" + app.updater.host;
  for (auto& endpoint : c.endpoints) {
    if (endpoint.rfind(productionBase, 0) != 0) {
      std::cerr << "unexpected endpoint " << endpoint << "\n";
      return 2;
    }
    endpoint = opt["server"] + endpoint.substr(productionBase.size());
  }
  c.caFile = opt["ca"];
  c.publicKey = opt["key"];
  c.bundlePath = opt["bundle"];
  c.askYesNo = [&](const std::string& title, const std::string& message) {
    bool answer = false;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    write({{"dialog", title}, {"message", message}, {"answer", answer}});
    return answer;
  };
  c.emitAll = [&](const std::string& event, const hm::updater::Json& payload) {
    write({{"event", event}, {"payload", payload}});
  };
  const std::string killAt = opt.count("kill-at") ? opt["kill-at"] : "";
  const long delayMs = opt.count("entry-delay-ms") ? std::stol(opt["entry-delay-ms"]) : 0;
  c.installHooks.afterEntry = [&, killAt, delayMs](size_t n) {
    write({{"extracted", n}});
    if (killAt == "entry:" + std::to_string(n)) raise(SIGKILL);
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  };
  c.installHooks.beforeSwap = [killAt] {
    if (killAt == "staged") raise(SIGKILL);
  };
  c.installHooks.afterSwap = [killAt] {
    if (killAt == "swapped") raise(SIGKILL);
  };
  bool restarted = false;
  c.restart = [&]() -> std::string {
    std::vector<char*> args;
    for (auto& a : restartArgs) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (int e = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ)) return std::strerror(e);
    write({{"restarted", pid}});
    restarted = true;
    return {};
  };

  const hm::updater::Outcome out = hm::updater::checkAndPrompt(c);
  write({{"status", out.status}, {"error", out.error}});
  return out.status == "DONE" && restarted ? 0 : 1;
}
