// Version texts: dotted versions ("10.0.19045.1", file versions and window-hint bounds) and
// semantic versions (Semantic Versioning 2.0.0; program versions and installer markers).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::protocol {

// 1 to 4 parts split at ".", each 1 to 5 ASCII digits; nothing trimmed.
bool is_dotted_version(std::string_view text);

// Part by part as unsigned numbers (an optional leading "+", then digits; anything else, empty or
// overflowing counts 0), a missing part counting 0.
std::strong_ordering compare_dotted_versions(std::string_view a, std::string_view b);

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without the "-"; empty when none
  std::string build;  // without the "+"; empty when none
};

// Semantic Versioning 2.0.0 precedence (major, minor, patch, then pre-release: none ranks above
// any), with the build metadata compared last as a plain text tie-break.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// The version of a text trimmed of white space, or none when it is not a semantic version.
std::optional<SemVer> parse_version(std::string_view text);

// True when both parse and a is greater than b.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace kestrovan::protocol
