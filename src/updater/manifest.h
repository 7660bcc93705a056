#pragma once
// The release server's answer and the rules that turn it into an update
// candidate: endpoint filling, manifest reading, version ordering.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/semver.h"

namespace hm::updater {

// Decodes the template and fills in "{{target}}", "{{arch}}" and
// "{{current_version}}".
std::string fillEndpoint(std::string_view encodedTemplate, std::string_view target, std::string_view arch,
                         std::string_view currentVersion);

// Strict RFC 3339 date-time; the reason when it is not one.
std::optional<std::string> rfc3339Error(std::string_view text);

struct ReleaseManifest {
  SemVer version;
  std::string notes;
  std::optional<std::string> pubDate;
  std::string url;        // picked from the platform entry or the top level
  std::string signature;  // Base64 of a Minisign signature file
};

// The manifest for one platform key, or the failure text.
std::variant<ReleaseManifest, std::string> parseManifest(std::string_view body, const std::string& platformKey);

// Precedence, then build metadata as the last tie-breaker (none ranks lowest).
int compareVersions(const SemVer& a, const SemVer& b);

}  // namespace hm::updater
