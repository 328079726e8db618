// Exam mode and lifecycle: the exam commands, the one release sequence, the quit path, run and
// window events, the environment re-emission after each entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/tunable.h"
#include "commands/requests.h"
#include "shell/shell.h"

namespace commands {

inline constexpr auto REEMIT_DELAY = std::chrono::seconds(3);

shell::Status enter_exam_mode(shell::AppHandle& app, const EnterExamRequest& req);
shell::Status exit_exam_mode(shell::AppHandle& app, const ExitExamRequest& req);
void leave_exam_on_quit(shell::AppHandle& app);
void reemit_environment(shell::AppHandle& app);

// ---- The release of an exam ---------------------------------------------------------------

// Why the exam's lockdown is released.
enum class ReleaseReason : uint8_t {
  ExitCommand,   // exit_exam_mode
  Quit,          // a quit request during the exam
  ExitEvent,     // the run loop's exit while the exam still runs
  Panic,         // a panic of the main thread during the exam
  BootRecovery,  // the next start after an interrupted exam
};

// The steps of a release, in the order they are taken; each reason takes some of them.
enum class ReleaseStep : uint8_t {
  FinalBeat,            // one last heartbeat marked as exiting, waited for
  LeaveExamMode,        // exam to post-exam
  ReleaseKiosk,         // the window's kiosk shape and the presentation options
  RestorePresentation,  // the presentation options alone
  FinishAudio,          // ends the mute thread; unmutes unless muted at entry
  UnmuteAfterCrash,     // unmutes unless the marker says muted at entry
  DisarmHeartbeat,
  RemoveMarker,
};

// Main thread. Takes the steps of `reason`. `window` is window "main" for ReleaseKiosk; without
// it that step resets the presentation options alone. `unmute_after_crash` is the marker's
// answer for UnmuteAfterCrash. The error is the mode's refusal to leave the exam, for the exit
// command only, which then takes no further step.
shell::Status release_exam(ReleaseReason reason, std::optional<shell::Window> window = std::nullopt,
                           bool unmute_after_crash = true);

// The crash guard's repairs (lockdown::crash_guard::recover_at_boot, install_panic_hook).
void release_after_crash(bool unmute);
void release_after_panic();

// Sees each release step before it is taken. Only a test build sets one.
inline base::Tunable<std::function<void(ReleaseStep)>> release_observer{nullptr};

}  // namespace commands

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event);
void handle_window_event(shell::Window& window, shell::WindowEvent& event);
