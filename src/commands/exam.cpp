#include "commands/exam.h"

namespace commands {
shell::Status enter_exam_mode(shell::AppHandle&, const EnterExamRequest&) { return std::unexpected(std::string("not_implemented")); }
shell::Status exit_exam_mode(shell::AppHandle&, const ExitExamRequest&) { return std::unexpected(std::string("not_implemented")); }
void leave_exam_on_quit(shell::AppHandle&) {}
void reemit_environment(shell::AppHandle&) {}
void push_native_violation(shell::AppHandle&, const std::string&, const std::string&) {}
}  // namespace commands

void handle_run_event(shell::AppHandle&, const shell::RunEvent&) {}
void handle_window_event(shell::Window&, shell::WindowEvent&) {}
