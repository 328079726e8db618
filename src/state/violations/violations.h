// Violations the watchers (lockdown features) report to the page as "lockdown://violation".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace state::violations {

__extension__ typedef unsigned __int128 uint128;

struct ServerViolation {
  std::string kind;
  std::string message;
  uint128 timestamp_ms = 0;  // ms since the epoch, 0 before it
};

inline constexpr std::string_view VIOLATION_EVENT = "lockdown://violation";

// The payload of "lockdown://violation": {"kind","message","timestamp_ms"}, compact.
shell::OrderedJson to_json(const ServerViolation& v);
// `ServerViolation { kind: "…", message: "…", timestamp_ms: N }`, texts escaped.
std::string debug_form(const ServerViolation& v);
// Whole milliseconds since the Unix epoch; 0 for a time before it.
uint128 millis_since_epoch(std::chrono::system_clock::time_point t);

// Any thread: stamps the violation, logs it and emits "lockdown://violation".
void push_native_violation(shell::AppHandle& app, const std::string& kind,
                           const std::string& message);

}  // namespace state::violations
