#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build metadata

  // Strict parse of the whole text; nullopt when it is not SemVer.
  static std::optional<SemVer> parse(std::string_view text);
  std::string str() const;
};

// SemVer precedence (build metadata ignored): <0, 0, >0.
int comparePrecedence(const SemVer& a, const SemVer& b);

}  // namespace hm
