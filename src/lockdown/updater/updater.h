// The update check: once per start the exam server says which client versions it accepts; an
// outdated client is flagged (enter_exam_mode then refuses) and window "main" moved to the
// update-required page. Every failure leaves the client usable.
//
// Threading: the check runs on a worker; the flag is written once there and read anywhere; the
// parsers and decisions are plain functions, safe from any thread.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace lockdown::updater {

// Set once by the update check when the client is outdated; enter_exam_mode then refuses.
inline std::atomic<bool> UPDATE_REQUIRED{false};

inline constexpr std::string_view UPDATE_ERROR_URL = "vxupdate://localhost/";
inline constexpr std::string_view LATEST_VERSION_PATH = "/api/lockdown/latest-version/";
// The longest answer body read; a longer one counts as invalid JSON.
inline constexpr size_t MAX_ANSWER_BODY = 1 << 20;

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

// The check itself, to its end: asks the exam server, decides, marks and navigates.
void check_latest_version_and_mark(shell::AppHandle app);

// What the check does with an answer: the version line, and when outdated the flag and the
// navigation of window "main" (a missing window is skipped silently).
void apply_answer(const shell::AppHandle& app, const LatestVersionResponse& answer);

}  // namespace lockdown::updater
