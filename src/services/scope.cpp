/*
 * Decides which file paths and URLs the host services may touch. A file path is first resolved
 * through its links and then compared component by component with glob patterns, where a denial
 * beats any allowance. URLs are compared as plain text with star patterns. FsScope can change
 * while in use, so its lists sit behind a mutex and its listeners are called after the mutex is
 * released.
 */
#include "services/scope.h"

#include <fnmatch.h>
#include <locale.h>

#include <deque>

namespace hm::services {
namespace {

// Empty pieces are kept: "/a//b" gives "", "a", "", "b". The leading "" is what makes an absolute
// pattern differ from a relative one.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// One component against one pattern component: "*", "?" and "[...]" never
// match a leading "." (FNM_PERIOD), a backslash is a plain character, and
// letter case is folded for ASCII only, in the C locale, whatever the
// process's own (GTK sets it from the environment).
bool matchComponent(const std::string& p, const std::string& s) {
  // fnmatch reads up to the first NUL, so a name holding one would be judged by its beginning
  // alone.
  if (p.find('\0') != std::string::npos || s.find('\0') != std::string::npos) return false;
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // uselocale affects just the calling thread, and its earlier locale must be put back before
  // returning.
  const locale_t before = uselocale(c);
  const bool match = fnmatch(p.c_str(), s.c_str(), FNM_PERIOD | FNM_NOESCAPE | FNM_CASEFOLD) == 0;
  uselocale(before);
  return match;
}

// Compares from p[pi] and s[si] onward, and succeeds when both lists run out together.
bool matchParts(const std::vector<std::string>& p, size_t pi, const std::vector<std::string>& s, size_t si) {
  if (pi == p.size()) return si == s.size();
  if (p[pi] == "**") {
    // zero or more whole components, none of them hidden
    for (size_t k = si;; ++k) {
      if (matchParts(p, pi + 1, s, k)) return true;
      if (k >= s.size() || (!s[k].empty() && s[k][0] == '.')) return false;
    }
  }
  if (si == s.size()) return false;
  return matchComponent(p[pi], s[si]) && matchParts(p, pi + 1, s, si + 1);
}

// Star matching for URLs: "*" spans any run of characters, case-sensitive.
bool matchUrl(const std::string& p, size_t pi, const std::string& s, size_t si) {
  while (pi < p.size()) {
    if (p[pi] == '*') {
      // Tries the empty run first and then longer ones: "a*c" on "abc" fails with an empty run and
      // succeeds when the star takes "b".
      for (size_t k = si; k <= s.size(); ++k)
        if (matchUrl(p, pi + 1, s, k)) return true;
      return false;
    }
    if (si >= s.size() || p[pi] != s[si]) return false;
    ++pi;
    ++si;
  }
  return si == s.size();
}

}  // namespace

bool globMatch(const std::string& pattern, const std::string& path) {
  return matchParts(split(pattern), 0, split(path), 0);
}

// Each special character becomes a one-character set, since matching treats a backslash as plain
// text: "a[1]*" becomes "a[[]1[]][*]".
std::string globEscape(const std::string& literal) {
  std::string out;
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

FsScope::FsScope(std::vector<std::string> allowedPatterns) : allowed_(std::move(allowedPatterns)) {}

std::filesystem::path FsScope::resolve(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(p, ec)) {
    auto c = fs::canonical(p, ec);
    if (!ec) return c;
  }
  fs::path lexical;
  for (const auto& part : p) lexical /= part;
  if (!p.is_absolute()) return lexical;
  // A path that does not exist yet is what its existing part resolves to,
  // plus the rest: a new file under a link to a hidden folder is in that
  // hidden folder. A dangling link counts as its target.
  std::deque<fs::path> todo(p.begin(), p.end());
  fs::path out = "/";
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    const fs::path part = todo.front();
    todo.pop_front();
    if (part == "/" || part.empty() || part == ".") continue;
    // Applied to the folder reached so far, with links already followed; at "/" it stays there.
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    const fs::path next = out / part;
    if (!missing) {
      const auto st = fs::symlink_status(next, ec);
      if (fs::is_symlink(st)) {
        const fs::path target = fs::read_symlink(next, ec);
        // The limit of 40 links ends a loop of links that point at each other.
        if (ec || ++links > 40) return lexical;
        // The target's parts are walked next, from the folder holding the link: with /a/l pointing
        // to ../b, "/a/l/new" becomes "/b/new".
        todo.insert(todo.begin(), target.begin(), target.end());
        if (target.is_absolute()) out = "/";
        continue;
      }
      // Nothing can exist below a missing part, so the remaining names are appended without asking
      // the disk.
      if (ec || st.type() == fs::file_type::not_found) missing = true;
    }
    out = next;
  }
  return out;
}

// Denials are tested first, and a path that matches no pattern is refused. Resolving comes before
// the lock because it may wait on the disk.
bool FsScope::admits(const std::filesystem::path& p) const {
  const std::string text = resolve(p).string();
  std::lock_guard lock(mutex_);
  for (const auto& d : denied_)
    if (globMatch(d, text)) return false;
  for (const auto& a : allowed_)
    if (globMatch(a, text)) return true;
  return false;
}

void FsScope::allowFolder(const std::filesystem::path& p) {
  const std::string text = globEscape(resolve(p).string());
  std::lock_guard lock(mutex_);
  allowed_.push_back(text);
  allowed_.push_back(text + "/**");
}

void FsScope::allowPath(const std::filesystem::path& p) {
  const std::string text = resolve(p).string();
  {
    std::lock_guard lock(mutex_);
    allowed_.push_back(globEscape(text));
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) allowed_.push_back(globEscape(text) + "/**");
    // Kept unescaped, because a restored path goes through allowPath again and would otherwise be
    // escaped twice.
    extra_.allowedPaths.push_back(text);
  }
  // Called after the block has released mutex_, which changed() locks itself.
  changed();
}

void FsScope::denyPattern(const std::string& pattern) {
  {
    std::lock_guard lock(mutex_);
    denied_.push_back(pattern);
    extra_.deniedPatterns.push_back(pattern);
  }
  changed();
}

FsScope::Snapshot FsScope::snapshot() const {
  std::lock_guard lock(mutex_);
  return extra_;
}

// A new listener hears of later changes only; it is not called with the present state.
void FsScope::onChange(Listener l) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(l));
}

void FsScope::changed() {
  std::vector<Listener> ls;
  Snapshot snap;
  {
    std::lock_guard lock(mutex_);
    ls = listeners_;
    snap = extra_;
  }
  // Runs on copies and without the lock, so a listener may call back into the scope.
  for (auto& l : ls) l(snap);
}

HttpScope::HttpScope(std::vector<std::string> allowedUrls) {
  for (const auto& u : allowedUrls) {
    patterns_.push_back(u);
    if (!u.empty() && u.back() == '/') patterns_.push_back(u.substr(0, u.size() - 1));
  }
}

// Takes no lock, as patterns_ is filled in the constructor alone. With no patterns, nothing is
// admitted.
bool HttpScope::admits(const std::string& url) const {
  for (const auto& p : patterns_)
    if (matchUrl(p, 0, url, 0)) return true;
  return false;
}

}  // namespace hm::services
