#include "commands/commands.h"

namespace commands {
bool invoke_handler(shell::AppHandle&, shell::Invoke&) { return false; }
shell::Status focus_window(shell::AppHandle&) { return std::unexpected(std::string("not_implemented")); }
shell::Status set_capture_allowed(shell::AppHandle&, bool) { return std::unexpected(std::string("not_implemented")); }
}  // namespace commands
