// The native command surface: the eight commands the page calls.
#pragma once

#include "shell/shell.h"

namespace commands {

// The shell's command handler: true when the name is one of the eight (the call is then
// settled), false otherwise.
bool invoke_handler(shell::AppHandle& app, shell::Invoke& call);

shell::Status focus_window(shell::AppHandle& app);
shell::Status set_capture_allowed(shell::AppHandle& app, bool allowed);

}  // namespace commands
