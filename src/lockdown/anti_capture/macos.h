#pragma once

#include "shell/shell.h"

namespace lockdown::anti_capture::macos {

// Hides the window from screen capture (sharing type 0) or allows read-only capture (1).
// Any thread: off the main thread it waits for the UI thread to apply it.
shell::Status set_sharing(shell::Window& window, bool hidden);

}  // namespace lockdown::anti_capture::macos
