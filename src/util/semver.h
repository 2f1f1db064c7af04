// Semantic versions (semver.org 2.0): parse and order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // after "+"; ignored when ordering

  std::string to_string() const;
};

std::optional<Version> parse(std::string_view text);

// A release version, "MAJOR.MINOR.PATCH" and nothing more: no "v", no pre-release and no build
// part, each number without leading zeros and within 64 bits. The program's own version, the
// versions the update feed offers and the ones the updater shows are all read by this; the build
// refuses any other project version when it is configured (cmake/version.cmake, the same grammar)
// and scripts/release refuses to sign one.
std::optional<Version> parse_release(std::string_view text);

// Precedence as semver defines it (build metadata does not count).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace semver
