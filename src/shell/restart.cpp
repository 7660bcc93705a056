/*
 * Restarts the program with the arguments it was given, read back from /proc: replaceProcess swaps
 * the program inside this process, while startNewInstance leaves the caller running beside the new
 * one.
 */
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/shell.h"

extern char** environ;

namespace hm::shell {

namespace fs = std::filesystem;

namespace {
std::vector<std::string> ownArguments(const fs::path& exe) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b"; empty arguments keep their
  // place.
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  // If nothing could be read, the path stands in as argv[0].
  if (args.empty()) args.push_back(exe.string());
  return args;
}

// The pointers lead into args, which must stay alive and unchanged while they are used.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}
}  // namespace

fs::path installedExecutable(const fs::path& exeDir) {
  std::error_code ec;
  std::string name = fs::read_symlink("/proc/self/exe", ec).filename().string();
  // After an install the running file is gone from the bundle: its name stays.
  if (const auto cut = name.find(" (deleted)"); cut != std::string::npos) name.resize(cut);
  return exeDir / name;
}

std::string replaceProcess(const fs::path& exe) {
  auto args = ownArguments(exe);
  auto argv = argvOf(args);
  ::execv(exe.c_str(), argv.data());
  // Reached only on failure, as a successful execv does not return.
  return std::strerror(errno);
}

std::string startNewInstance(const fs::path& exe) {
  auto args = ownArguments(exe);
  auto argv = argvOf(args);
  pid_t pid;
  // posix_spawn returns its error number instead of setting errno.
  if (const int e = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ)) return std::strerror(e);
  return {};
}

}  // namespace hm::shell
