#include "lockdown/kiosk/kiosk.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "runtime/runtime.h"

namespace lockdown::kiosk {
namespace {

inline constexpr uint64_t DEFAULT_PRESENTATION_OPTIONS = 0;
inline constexpr double RELEASED_WIDTH = 720.0;
inline constexpr double RELEASED_HEIGHT = 540.0;
inline constexpr auto RELEASE_TAIL_DELAY = std::chrono::milliseconds(750);

void log_failure(const char* step, const shell::Status& status) {
  if (!status)
    std::fprintf(stderr, "[kiosk] release: %s failed: %s\n", step, status.error().c_str());
}

// Frame, resizability, task-bar flag, size, position and focus come back after the window has
// left fullscreen.
void release_tail(shell::Window window) {
  runtime::sleep_for(RELEASE_TAIL_DELAY);
  log_failure("set_decorations(true)", window.set_decorations(true));
  log_failure("set_resizable(true)", window.set_resizable(true));
  log_failure("set_skip_taskbar(false)", window.set_skip_taskbar(false));
  log_failure("set_size", window.set_size(RELEASED_WIDTH, RELEASED_HEIGHT));
  log_failure("center", window.center());
  log_failure("set_focus", window.set_focus());
}

}  // namespace

shell::Status apply_exam_lockdown(shell::Window& window) {
  (void)window.set_decorations(false);
  (void)window.set_resizable(false);
  (void)window.set_skip_taskbar(true);
  if (auto status = window.set_fullscreen(true); !status) return status;
  if (auto status = window.set_always_on_top(true); !status) return status;
  if (platform::is_main_thread()) {
    platform::set_presentation_options(EXAM_PRESENTATION_OPTIONS);
  } else {
    std::fprintf(stderr, "[kiosk] presentation options skipped: not on main thread\n");
  }
  return {};
}

void release_exam_lockdown(shell::Window& window) {
  restore_presentation_options();
  log_failure("set_always_on_top(false)", window.set_always_on_top(false));
  log_failure("set_fullscreen(false)", window.set_fullscreen(false));
  (void)runtime::spawn_detached([tail = window]() { release_tail(tail); });
}

void restore_presentation_options() {
  if (platform::is_main_thread()) {
    platform::set_presentation_options(DEFAULT_PRESENTATION_OPTIONS);
  } else {
    std::fprintf(stderr, "[kiosk] restore presentation options skipped: not on main thread\n");
  }
}

}  // namespace lockdown::kiosk
