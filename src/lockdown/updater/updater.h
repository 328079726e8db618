// The update check: once per start the exam server says which client versions it accepts; an
// outdated client is flagged (enter_exam_mode then refuses) and window "main" moved to the
// update-required page. Every failure leaves the client usable.
//
// Threading: the check runs on a worker; the flag is written once there and read anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/tunable.h"
#include "lockdown/updater/answer.h"
#include "shell/shell.h"

namespace lockdown::updater {

// True once the update check has found the client outdated; enter_exam_mode then refuses.
bool update_required();

inline constexpr std::string_view UPDATE_ERROR_URL = "vxupdate://localhost/";
inline constexpr std::string_view LATEST_VERSION_PATH = "/api/lockdown/latest-version/";
// The longest answer body read; a longer one counts as invalid JSON.
inline constexpr size_t MAX_ANSWER_BODY = 1 << 20;

// The check itself, to its end: asks the exam server, decides, marks and navigates.
void check_latest_version_and_mark(shell::AppHandle app);

// What the check does with an answer: the version line, and when outdated the flag and the
// navigation of window "main" (a missing window is skipped silently).
void apply_answer(const shell::AppHandle& app, const LatestVersionResponse& answer);

// The server asked.
inline base::Tunable<std::string> server_origin{std::string(settings::EXAM_PLATFORM_ORIGIN)};

#if VX_TEST_SEAMS
namespace testing {
// Sets or clears the outdated flag.
void set_update_required(bool required);
}  // namespace testing
#endif

}  // namespace lockdown::updater
