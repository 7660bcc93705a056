// hm:path: joining paths as text, without touching the file system.
#include "services/handlers.h"

#include "bridge/args.h"

namespace hm::services {

// Works in two passes: first the segments are glued with single slashes, then the result is split
// again to resolve "." and "..". For example "a", "/c", "./d" becomes "/c/./d" and then "/c/d".
std::string joinPaths(const std::vector<std::string>& segments) {
  std::string joined;
  for (const auto& s : segments) {
    if (s.empty()) continue;
    if (!s.empty() && s[0] == '/') joined = s;  // an absolute segment starts over
    else if (joined.empty() || joined.back() == '/') joined += s;
    else joined += "/" + s;
  }
  const bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string part = joined.substr(start, slash - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes the last real name. With none left, a relative path keeps it and an
      // absolute one drops it: "a/../../b" gives "../b", while "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  // No segments, or names that cancel out as in "a/..", give ".".
  if (out.empty()) out = ".";
  return out;
}

Answer pathService(const std::string& op, const Call& call, Bridge&, HostContext&) {
  Args a(call.args, "");
  if (op == "join") return Answer::ok(joinPaths(a.stringList("paths")));
  throw CallError("the path service's operation " + op + " is not enabled");
}

}  // namespace hm::services
