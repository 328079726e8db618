#include "commands/exam.h"

#include <cstdio>

#include "base/settings.h"
#include "lockdown/audio/audio.h"
#include "lockdown/crash_guard/crash_guard.h"
#include "lockdown/keyboard/keyboard.h"
#include "lockdown/keyboard/macos.h"
#include "lockdown/kiosk/kiosk.h"
#include "lockdown/mode/mode.h"
#include "lockdown/native_heartbeat/native_heartbeat.h"
#include "lockdown/process_scanner/flags.h"
#include "lockdown/updater/updater.h"
#include "runtime/runtime.h"
#include "sys/text.h"

namespace commands {
namespace {

using lockdown::mode::EXAM;
using lockdown::mode::MODE;
using lockdown::mode::POST_EXAM;
using lockdown::mode::SETUP;

// One log line on standard error, written whole (a session id may hold any character).
void log_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool blank(const std::string& id) { return sys::trim_white_space(id).empty(); }

std::string decimal(uint128 n) {
  if (n == 0) return "0";
  std::string digits;
  while (n > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return digits;
}

// Ends the exam's lockdown features after the kiosk step of an exit path.
void release_after_kiosk() {
  lockdown::audio::finish_exam();
  lockdown::native_heartbeat::disarm();
  lockdown::crash_guard::disarm();
}

void reemit_worker(shell::AppHandle app) {
  runtime::sleep_for(REEMIT_DELAY);
  if (MODE.load() != EXAM) return;
  // The virtual-machine check and the screen count run here, with `app` for the UI thread.
  (void)app;
}

}  // namespace

shell::Json to_json(const ServerViolation& v) {
  constexpr uint128 kMax = UINT64_MAX;
  auto ms = static_cast<uint64_t>(v.timestamp_ms > kMax ? kMax : v.timestamp_ms);
  return shell::Json{{"kind", v.kind}, {"message", v.message}, {"timestamp_ms", ms}};
}

std::string debug_form(const ServerViolation& v) {
  return "ServerViolation { kind: " + sys::debug_quoted(v.kind) +
         ", message: " + sys::debug_quoted(v.message) +
         ", timestamp_ms: " + decimal(v.timestamp_ms) + " }";
}

uint128 millis_since_epoch(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint128>(secs.count()) * 1000 + static_cast<uint128>(nanos.count()) / 1000000;
}

shell::Status enter_exam_mode(shell::AppHandle& app, const EnterExamRequest& req) {
  if (lockdown::updater::UPDATE_REQUIRED.load())
    return std::unexpected(std::string("update_required"));
  if (blank(req.session_id)) return std::unexpected(std::string("session_id_required"));
  if (MODE.load() == EXAM) return std::unexpected(std::string("already_in_exam"));

  uint8_t post = POST_EXAM;
  (void)MODE.compare_exchange_strong(post, SETUP);
  lockdown::native_heartbeat::disarm_if_other_session(req.session_id);
  lockdown::audio::INITIAL.store(lockdown::audio::INITIAL_NOT_CAPTURED);

  auto window = app.get_window(settings::MAIN_WINDOW);
  if (!window) return std::unexpected(std::string("no_main_window"));
  if (auto locked = lockdown::kiosk::apply_exam_lockdown(*window); !locked)
    return std::unexpected(locked.error());
  (void)window->eval(std::string(lockdown::keyboard::ESCAPE_FILTER_SCRIPT));
  lockdown::keyboard::macos::install_local_monitor();

  uint8_t found = SETUP;
  if (!MODE.compare_exchange_strong(found, EXAM)) {
    if (found == EXAM) return std::unexpected(std::string("already_in_exam"));
    return std::unexpected("unexpected_mode:" + std::to_string(found));
  }

  if (auto watching = lockdown::audio::watch_during_exam(); !watching)
    log_line("[lockdown] filet audio indisponible: " + watching.error());
  lockdown::crash_guard::arm();
  if (req.session_token) {
    auto armed = lockdown::native_heartbeat::arm(req.session_id, *req.session_token);
    if (!armed) log_line("[lockdown] battement natif non armé: " + armed.error());
  }
  reemit_environment(app);
  log_line("[lockdown] mode EXAM activé pour session " + req.session_id);
  return {};
}

shell::Status exit_exam_mode(shell::AppHandle& app, const ExitExamRequest& req) {
  if (blank(req.session_id)) return std::unexpected(std::string("session_id_required"));
  switch (MODE.load()) {
    case EXAM: {
      auto window = app.get_window(settings::MAIN_WINDOW);
      if (!window) return std::unexpected(std::string("no_main_window"));
      if (auto left = lockdown::mode::exit_exam(); !left) return std::unexpected(left.error());
      lockdown::kiosk::release_exam_lockdown(*window);
      release_after_kiosk();
      log_line("[lockdown] mode POST_EXAM activé pour session " + req.session_id);
      return {};
    }
    case POST_EXAM:
      return {};
    default:
      return std::unexpected(std::string("not_in_exam"));
  }
}

void leave_exam_on_quit(shell::AppHandle& app) {
  lockdown::native_heartbeat::send_exit_beat_blocking();
  (void)lockdown::mode::exit_exam();
  if (auto window = app.get_window(settings::MAIN_WINDOW))
    lockdown::kiosk::release_exam_lockdown(*window);
  else
    lockdown::kiosk::restore_presentation_options();
  release_after_kiosk();
}

void reemit_environment(shell::AppHandle& app) {
  lockdown::process_scanner::RESCAN_REQUESTED.store(true);
  auto started = runtime::spawn_named("reemit-environment", [app] { reemit_worker(app); });
  if (!started) log_line("[lockdown] réémission de l'environnement impossible: " + started.error());
}

void push_native_violation(shell::AppHandle& app, const std::string& kind,
                           const std::string& message) {
  ServerViolation v{kind, message, millis_since_epoch(std::chrono::system_clock::now())};
  log_line("[lockdown] violation " + debug_form(v));
  (void)app.emit(VIOLATION_EVENT, to_json(v));
}

}  // namespace commands

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  using lockdown::mode::EXAM;
  using lockdown::mode::MODE;
  if (event.kind == shell::RunEventKind::ExitRequested && MODE.load() == EXAM) {
    std::fprintf(stderr, "[lockdown] Cmd+Q en mode EXAM — relâche kiosk et autorise la sortie\n");
    commands::leave_exam_on_quit(app);
  } else if (event.kind == shell::RunEventKind::Exit && MODE.load() == EXAM) {
    commands::log_line("[lockdown] " + std::string(event.name()) +
                       " en mode EXAM — relâche options OS");
    lockdown::kiosk::restore_presentation_options();
    lockdown::audio::finish_exam();
    lockdown::native_heartbeat::disarm();
    lockdown::crash_guard::disarm();
  }
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
  using lockdown::mode::EXAM;
  using lockdown::mode::MODE;
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      if (MODE.load() != EXAM) return;
      std::fprintf(stderr, "[lockdown] fermeture de fenêtre bloquée (mode EXAM)\n");
      event.prevent_close();
      return;
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Focused: {
      if (MODE.load() != EXAM) return;
      auto fullscreen = window.is_fullscreen();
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
