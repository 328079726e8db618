#include "lockdown/kiosk/kiosk.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace lockdown::kiosk {
namespace {

inline constexpr uint64_t DEFAULT_PRESENTATION_OPTIONS = 0;
inline constexpr double RELEASED_WIDTH = 720.0;
inline constexpr double RELEASED_HEIGHT = 540.0;
inline constexpr auto RELEASE_TAIL_DELAY = std::chrono::milliseconds(750);

// Lockdowns applied so far. A release tail acts only while the count is the one its release saw,
// so that a tail never reshapes the window of an exam entered after that release.
std::atomic<uint64_t> g_lockdowns{0};

void log_failure(const char* step, const shell::Status& status) {
  if (!status)
    base::log_line(std::string("[kiosk] release: ") + step + " failed: " + status.error());
}

struct TailStep {
  const char* name;
  shell::Status (*take)(shell::Window&);
};

// Frame, resizability, task-bar flag, size, position and focus come back after the window has
// left fullscreen.
constexpr TailStep RELEASE_TAIL[] = {
    {"set_decorations(true)", [](shell::Window& w) { return w.set_decorations(true); }},
    {"set_resizable(true)", [](shell::Window& w) { return w.set_resizable(true); }},
    {"set_skip_taskbar(false)", [](shell::Window& w) { return w.set_skip_taskbar(false); }},
    {"set_size", [](shell::Window& w) { return w.set_size(RELEASED_WIDTH, RELEASED_HEIGHT); }},
    {"center", [](shell::Window& w) { return w.center(); }},
    {"set_focus", [](shell::Window& w) { return w.set_focus(); }},
};

// After the delay the steps run as one job on the UI thread, where apply runs too: no lockdown
// can come between the check and the steps.
void release_tail(shell::Window window, uint64_t lockdowns) {
  runtime::sleep_for(RELEASE_TAIL_DELAY);
  auto posted = window.app().post([window, lockdowns]() mutable {
    if (g_lockdowns.load() != lockdowns) return;  // a new exam: its shape stays
    for (const auto& step : RELEASE_TAIL) log_failure(step.name, step.take(window));
  });
  if (!posted)
    for (const auto& step : RELEASE_TAIL) log_failure(step.name, posted);
}

}  // namespace

shell::Status apply_exam_lockdown(shell::Window& window) {
  (void)window.set_decorations(false);
  (void)window.set_resizable(false);
  (void)window.set_skip_taskbar(true);
  if (auto status = window.set_fullscreen(true); !status) return status;
  if (auto status = window.set_always_on_top(true); !status) return status;
  if (platform::is_main_thread()) {
    // Window "main" carries the options' effect on this desktop.
    (void)window.with_webview(platform::set_presentation_window);
    platform::set_presentation_options(EXAM_PRESENTATION_OPTIONS);
  } else {
    base::log_line("[kiosk] presentation options skipped: not on main thread");
  }
  ++g_lockdowns;
  return {};
}

void release_exam_lockdown(shell::Window& window) {
  restore_presentation_options();
  log_failure("set_always_on_top(false)", window.set_always_on_top(false));
  log_failure("set_fullscreen(false)", window.set_fullscreen(false));
  auto started = runtime::spawn_detached(
      [tail = window, lockdowns = g_lockdowns.load()]() { release_tail(tail, lockdowns); });
  if (!started) base::log_line("[kiosk] release: tail failed to start: " + started.error());
}

void restore_presentation_options() {
  if (platform::is_main_thread()) {
    platform::set_presentation_options(DEFAULT_PRESENTATION_OPTIONS);
  } else {
    base::log_line("[kiosk] restore presentation options skipped: not on main thread");
  }
}

}  // namespace lockdown::kiosk
