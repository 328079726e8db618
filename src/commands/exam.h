// Exam mode and lifecycle: the exam commands, the quit path, run and window events, violations.
#pragma once

#include <cstdint>
#include <string>

#include "commands/requests.h"
#include "shell/shell.h"

namespace commands {

struct ServerViolation {
  std::string kind;
  std::string message;
  __extension__ unsigned __int128 timestamp_ms = 0;  // ms since the epoch, 0 before it
};

shell::Status enter_exam_mode(shell::AppHandle& app, const EnterExamRequest& req);
shell::Status exit_exam_mode(shell::AppHandle& app, const ExitExamRequest& req);
void leave_exam_on_quit(shell::AppHandle& app);
void reemit_environment(shell::AppHandle& app);
// Any thread: logs and emits "lockdown://violation".
void push_native_violation(shell::AppHandle& app, const std::string& kind,
                           const std::string& message);

}  // namespace commands

void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event);
void handle_window_event(shell::Window& window, shell::WindowEvent& event);
