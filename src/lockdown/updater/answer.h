// The update check's plain parts: the answer parser, the version order and the decision.
//
// Threading: plain functions, safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lockdown::updater {

// The server's answer: JSON keys "latest" and "minSupported".
struct LatestVersionResponse {
  std::optional<std::string> latest;
  std::optional<std::string> min_supported;
  bool operator==(const LatestVersionResponse&) const = default;
};

// Reads an answer body: an object with "latest" and "minSupported" (each a string or null; other
// keys skipped; no key twice), or an array of one or two strings or nulls (latest, then
// minSupported). White space around the value is allowed, nothing else. The error is the JSON
// reader's text or the shape found wrong.
std::expected<LatestVersionResponse, std::string> parse_answer(std::string_view body);

// A version as (major, minor, patch).
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const SemVer&) const = default;
};

// compare_semver(a, b) orders two version texts; compare_semver::parse reads one. A piece is
// the leading ASCII digits of the text between dots; a missing, empty or overflowing piece is 0.
struct compare_semver {
  static SemVer parse(std::string_view version);
};
std::strong_ordering compare_semver(std::string_view a, std::string_view b);

// Outdated when `current` is below the minimum, or below the latest when there is no minimum.
bool is_outdated(std::string_view current, const std::optional<std::string>& latest,
                 const std::optional<std::string>& min_supported);

// "{code} {reason phrase}", or "{code} <unknown status code>" for a code without one.
std::string status_text(uint16_t status);

}  // namespace lockdown::updater
