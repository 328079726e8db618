#include "lockdown/native_heartbeat/native_heartbeat.h"

namespace lockdown::native_heartbeat {
shell::Status arm(const std::string&, const std::string&) { return std::unexpected(std::string("not_implemented")); }
void disarm() {}
void disarm_if_other_session(const std::string&) {}
void send_exit_beat_blocking() {}
}  // namespace lockdown::native_heartbeat
