// The native heartbeat to the exam server.
#pragma once

#include <string>

#include "shell/shell.h"

namespace lockdown::native_heartbeat {

// Stores the credentials and starts the beat loop when none runs.
// Errors: "invalid_session_id", "invalid_session_token".
shell::Status arm(const std::string& session_id, const std::string& session_token);
void disarm();
// Forgets stored credentials whose session id differs byte for byte from `session_id`.
void disarm_if_other_session(const std::string& session_id);
// One final beat marked as exiting, only in exam mode with credentials; waits at most 2 s.
void send_exit_beat_blocking();

}  // namespace lockdown::native_heartbeat
