// Exam mode and lifecycle: the exam commands, the quit path, run and window events, violations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "commands/requests.h"
#include "shell/shell.h"

namespace commands {

__extension__ typedef unsigned __int128 uint128;

struct ServerViolation {
  std::string kind;
  std::string message;
  uint128 timestamp_ms = 0;  // ms since the epoch, 0 before it
};

// The payload of "lockdown://violation": {"kind","message","timestamp_ms"}, compact.
shell::Json to_json(const ServerViolation& v);
// `ServerViolation { kind: "…", message: "…", timestamp_ms: N }`, texts escaped.
std::string debug_form(const ServerViolation& v);
// Whole milliseconds since the Unix epoch; 0 for a time before it.
uint128 millis_since_epoch(std::chrono::system_clock::time_point t);

inline constexpr std::string_view VIOLATION_EVENT = "lockdown://violation";
inline constexpr auto REEMIT_DELAY = std::chrono::seconds(3);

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
