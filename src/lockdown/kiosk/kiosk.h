// Kiosk presentation of window "main" during an exam.
#pragma once

#include <cstdint>

#include "shell/shell.h"

namespace lockdown::kiosk {

inline constexpr uint64_t EXAM_PRESENTATION_OPTIONS = 0x1EA;

// UI thread. The error is the shell's text of the failed fullscreen or always-on-top step.
shell::Status apply_exam_lockdown(shell::Window& window);
// UI thread. Never fails: failures are logged; the window shape comes back 750 ms later, unless
// a lockdown has been applied again by then (a new exam keeps its shape).
void release_exam_lockdown(shell::Window& window);
// Presentation options back to 0 on the main thread; skipped with a log line elsewhere.
void restore_presentation_options();

}  // namespace lockdown::kiosk
