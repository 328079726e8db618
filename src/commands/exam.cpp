/*
 * Runs the exam mode's lifecycle. Entry checks its preconditions, locks the main window in kiosk
 * form and switches the mode. It then starts audio watching, the crash guard, an optional native
 * heartbeat and a delayed environment re-check on its own thread. Leaving walks one table,
 * RELEASE, that orders the teardown steps and marks which of five reasons takes each. The exit
 * command, Cmd+Q, the exit event, panics and boot recovery all reach that walk with different
 * reasons. Window events keep an exam window from closing and from leaving fullscreen.
 */
#include "commands/exam.h"

#include <array>
#include <mutex>

#include "base/log.h"
#include "base/settings.h"
#include "lockdown/audio/audio.h"
#include "lockdown/crash_guard/crash_guard.h"
#include "lockdown/displays/displays.h"
#include "lockdown/keyboard/keyboard.h"
#include "lockdown/keyboard/macos.h"
#include "lockdown/kiosk/kiosk.h"
#include "lockdown/native_heartbeat/native_heartbeat.h"
#include "lockdown/process_scanner/flags.h"
#include "lockdown/updater/updater.h"
#include "lockdown/vm_detect/vm_detect.h"
#include "runtime/runtime.h"
#include "state/health/health.h"
#include "state/mode/mode.h"
#include "state/mode_change/mode_change.h"
#include "sys/text.h"

namespace commands {
namespace {

using state::mode::Mode;

using base::log_line;

// Example: a session_id of only spaces counts as blank and is refused with session_id_required.
bool blank(const std::string& id) { return sys::trim_white_space(id).empty(); }

// ---- Entry ---------------------------------------------------------------------------------

// What entry starts once the mode is exam; no failure here fails the call.
void start_exam_features(shell::AppHandle& app, const EnterExamRequest& req) {
  // Failures in this function are only logged, because the mode is already exam and the call must
  // succeed.
  if (auto watching = lockdown::audio::watch_during_exam(); !watching)
    log_line("[lockdown] filet audio indisponible: " + watching.error());
  lockdown::crash_guard::arm();
  // The heartbeat is armed only when the page sent a token.
  if (req.session_token) {
    auto armed = lockdown::native_heartbeat::arm(req.session_id, *req.session_token);
    if (!armed) log_line("[lockdown] battement natif non armé: " + armed.error());
  }
  // Runs last, after the mode became exam, so the delayed worker's mode check can pass.
  reemit_environment(app);
}

// One pass, REEMIT_DELAY after an entry, only while that exam goes on: the environment checks
// whose findings the page gets afresh at each exam (virtual-machine check, then the screen count
// into state::health::record_displays and its event). Emission errors are dropped.
void reemit_worker(shell::AppHandle app) {
  runtime::sleep_for(REEMIT_DELAY);
  // The mode is read after the delay. If the exam was left meanwhile, nothing runs; any exam in
  // progress at that moment counts.
  if (state::mode::current() != Mode::Exam) return;

  auto verdict = lockdown::vm_detect::run();
  if (verdict.is_vm) {
    log_line("[lockdown] VM détectée: " + lockdown::vm_detect::signal_list(verdict.signals) +
             " (fort: " + (verdict.strong ? "true" : "false") + ")");
    (void)app.emit(lockdown::vm_detect::VM_EVENT, lockdown::vm_detect::to_json(verdict));
  }

  auto screens = lockdown::displays::detect_reliable(app);
  // The count is recorded even when detection fails. The event goes out only for several screens.
  state::health::record_displays(lockdown::displays::count_of(screens));
  if (screens && screens->is_multi)
    (void)app.emit(lockdown::displays::MULTI_SCREEN_EVENT, lockdown::displays::to_json(*screens));
}

// ---- Release -------------------------------------------------------------------------------

// How a reason takes a step: not at all, or taking it; Checked ends the release when the step
// fails.
enum class Take : uint8_t { No, Yes, Checked };
// Marks for the RELEASE table below.
constexpr Take _ = Take::No, X = Take::Yes, C = Take::Checked;

struct Row {
  ReleaseStep step;
  // Columns in ReleaseReason order: exit, quit, event, panic, boot. taken_by indexes by the enum's
  // value.
  std::array<Take, 5> by;  // by ReleaseReason, in its order
};

// The release order, and which reasons take each step.
// clang-format off
constexpr Row RELEASE[] = {
    //                                   exit quit event panic boot
    {ReleaseStep::FinalBeat,            {_,   X,   _,    _,    _}},
    {ReleaseStep::LeaveExamMode,        {C,   X,   _,    _,    _}},
    {ReleaseStep::ReleaseKiosk,         {X,   X,   _,    _,    _}},
    {ReleaseStep::RestorePresentation,  {_,   _,   X,    X,    X}},
    {ReleaseStep::FinishAudio,          {X,   X,   X,    X,    _}},
    {ReleaseStep::UnmuteAfterCrash,     {_,   _,   _,    _,    X}},
    {ReleaseStep::DisarmHeartbeat,      {X,   X,   X,    _,    _}},
    {ReleaseStep::RemoveMarker,         {X,   X,   X,    _,    X}},
};
// clang-format on

Take taken_by(const Row& row, ReleaseReason reason) { return row.by[static_cast<size_t>(reason)]; }

// Only LeaveExamMode can return an error. Every other step reports success.
shell::Status take(ReleaseStep step, std::optional<shell::Window>& window,
                   bool unmute_after_crash) {
  switch (step) {
    case ReleaseStep::FinalBeat:
      lockdown::native_heartbeat::send_exit_beat_blocking();
      return {};
    case ReleaseStep::LeaveExamMode:
      return state::mode_change::exit_exam();
    case ReleaseStep::ReleaseKiosk:
      // Without a window, only the presentation options are restored.
      if (window)
        lockdown::kiosk::release_exam_lockdown(*window);
      else
        lockdown::kiosk::restore_presentation_options();
      return {};
    case ReleaseStep::RestorePresentation:
      lockdown::kiosk::restore_presentation_options();
      return {};
    case ReleaseStep::FinishAudio:
      lockdown::audio::finish_exam();
      return {};
    case ReleaseStep::UnmuteAfterCrash:
      if (unmute_after_crash) lockdown::audio::restore_to(false);
      return {};
    case ReleaseStep::DisarmHeartbeat:
      lockdown::native_heartbeat::disarm();
      return {};
    case ReleaseStep::RemoveMarker:
      lockdown::crash_guard::disarm();
      return {};
  }
  return {};
}

}  // namespace

shell::Status release_exam(ReleaseReason reason, std::optional<shell::Window> window,
                           bool unmute_after_crash) {
  // Example: Panic takes only RestorePresentation and FinishAudio. BootRecovery takes
  // RestorePresentation, UnmuteAfterCrash and RemoveMarker.
  for (const Row& row : RELEASE) {
    Take how = taken_by(row, reason);
    if (how == Take::No) continue;
    // The observer sees each taken step before it runs, including one that then fails.
    if (const auto& observer = release_observer.get()) observer(row.step);
    auto status = take(row.step, window, unmute_after_crash);
    // For ExitCommand, a failed exit_exam stops the walk before ReleaseKiosk, and the page gets
    // the error. Quit marks that step Yes, so it carries on.
    if (!status && how == Take::Checked) return status;
  }
  return {};
}

// Results are dropped: these paths have no caller to answer.
void release_after_crash(bool unmute) {
  (void)release_exam(ReleaseReason::BootRecovery, std::nullopt, unmute);
}

void release_after_panic() { (void)release_exam(ReleaseReason::Panic); }

// ---- The commands and the quit path ---------------------------------------------------------

shell::Status enter_exam_mode(shell::AppHandle& app, const EnterExamRequest& req) {
  // The order sets which error wins. With an update required, even a blank id gets
  // update_required.
  if (lockdown::updater::update_required()) return std::unexpected(std::string("update_required"));
  if (blank(req.session_id)) return std::unexpected(std::string("session_id_required"));
  if (state::mode::current() == Mode::Exam) return std::unexpected(std::string("already_in_exam"));

  // These three run before the window lookup, so they take effect even when the call then fails
  // with no_main_window.
  state::mode_change::reopen_after_exam();
  lockdown::native_heartbeat::disarm_if_other_session(req.session_id);
  lockdown::audio::forget_initial();

  auto window = app.get_window(settings::MAIN_WINDOW);
  if (!window) return std::unexpected(std::string("no_main_window"));
  if (auto locked = lockdown::kiosk::apply_exam_lockdown(*window); !locked)
    return std::unexpected(locked.error());
  (void)window->eval(std::string(lockdown::keyboard::ESCAPE_FILTER_SCRIPT));
  lockdown::keyboard::macos::install_local_monitor();

  // The mode switches only after the kiosk lockdown and keyboard filters are in place.
  if (auto entered = state::mode_change::enter_exam(); !entered) return entered;

  start_exam_features(app, req);
  log_line("[lockdown] mode EXAM activé pour session " + sys::log_escaped(req.session_id));
  return {};
}

shell::Status exit_exam_mode(shell::AppHandle& app, const ExitExamRequest& req) {
  if (blank(req.session_id)) return std::unexpected(std::string("session_id_required"));
  switch (state::mode::current()) {
    case Mode::Exam: {
      auto window = app.get_window(settings::MAIN_WINDOW);
      if (!window) return std::unexpected(std::string("no_main_window"));
      if (auto released = release_exam(ReleaseReason::ExitCommand, window); !released)
        return released;
      log_line("[lockdown] mode POST_EXAM activé pour session " + sys::log_escaped(req.session_id));
      return {};
    }
    // A repeated exit after a release succeeds without releasing again.
    case Mode::PostExam:
      return {};
    default:
      return std::unexpected(std::string("not_in_exam"));
  }
}

// The window may be absent; ReleaseKiosk then falls back to restoring presentation options.
void leave_exam_on_quit(shell::AppHandle& app) {
  (void)release_exam(ReleaseReason::Quit, app.get_window(settings::MAIN_WINDOW));
}

void reemit_environment(shell::AppHandle& app) {
  lockdown::process_scanner::request_rescan();
  // The handle is copied into the thread. A failure to start it is only logged.
  auto started = runtime::spawn_named("reemit-environment", [app] { reemit_worker(app); });
  if (!started) log_line("[lockdown] réémission de l'environnement impossible: " + started.error());
}

}  // namespace commands

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  using state::mode::Mode;
  // A quit request gets the Quit release, with final beat and kiosk release. The exit event gets
  // ExitEvent, without a window, which restores presentation and ends audio, heartbeat and marker.
  if (event.kind == shell::RunEventKind::ExitRequested && state::mode::current() == Mode::Exam) {
    base::log_line("[lockdown] Cmd+Q en mode EXAM — relâche kiosk et autorise la sortie");
    commands::leave_exam_on_quit(app);
  } else if (event.kind == shell::RunEventKind::Exit && state::mode::current() == Mode::Exam) {
    commands::log_line("[lockdown] " + std::string(event.name()) +
                       " en mode EXAM — relâche options OS");
    (void)commands::release_exam(commands::ReleaseReason::ExitEvent);
  }
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
  using state::mode::Mode;
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      // Closing is blocked only in exam mode.
      if (state::mode::current() != Mode::Exam) return;
      base::log_line("[lockdown] fermeture de fenêtre bloquée (mode EXAM)");
      event.prevent_close();
      return;
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Focused: {
      if (state::mode::current() != Mode::Exam) return;
      auto fullscreen = window.is_fullscreen();
      // Nothing is done when the fullscreen state cannot be read or the window is already
      // fullscreen.
      if (!fullscreen || *fullscreen) return;
      (void)window.set_fullscreen(true);
      (void)window.set_always_on_top(true);
      (void)window.set_focus();
      return;
    }
    default:
      return;
  }
}
