// The scan loop: one scan every 5 s from start-up, in every mode, turned into page events, capture
// violations during the exam and the scanner's health; and the supervisor that restarts it.
//
// Threading: both run as tasks of the asynchronous run time; forbidden_transition is pure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/tunable.h"
#include "lockdown/process_scanner/flags.h"
#include "runtime/supervisor.h"
#include "shell/shell.h"

namespace lockdown::process_scanner {

inline constexpr auto SCAN_PERIOD = std::chrono::seconds(5);
inline constexpr auto RESTART_DELAY = std::chrono::seconds(2);

inline constexpr std::string_view FORBIDDEN_PROCESS_EVENT = "lockdown://forbidden-process";
inline constexpr std::string_view FORBIDDEN_CLEARED_EVENT = "lockdown://forbidden-cleared";
inline constexpr std::string_view SCANNER_ERROR_EVENT = "lockdown://scanner-error";
inline constexpr std::string_view CAPTURE_VIOLATION_KIND = "screen_capture_attempt";
inline constexpr std::string_view CAPTURE_VIOLATION_MESSAGE = "outil de capture ouvert: ";

// The payload of "lockdown://forbidden-process": {"process":"…"}.
struct ForbiddenProcessEvent {
  std::string process;
};
shell::OrderedJson to_json(const ForbiddenProcessEvent& event);

struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct Detected {
  std::string name;
  bool operator==(const Detected&) const = default;
};
struct Cleared {
  bool operator==(const Cleared&) const = default;
};
using Transition = std::variant<Unchanged, Detected, Cleared>;

// From the previous finding to the current one; names compare byte for byte.
Transition forbidden_transition(const std::optional<std::string>& previous,
                                const std::optional<std::string>& current);

// Passes one after the other, 5 s apart, the first at once. Never returns normally.
void scan_loop(shell::AppHandle app);

// Runs scan_loop on a task of its own and starts a fresh one 2 s after any end. Never returns.
void watch_blacklist(shell::AppHandle app);

// The scan loops and their supervisors: a pass every 5 s, restarted 2 s after an end.
inline runtime::LoopGroup loops({SCAN_PERIOD, RESTART_DELAY});

// Run at the start of every pass, before the rescan flag is read: false makes the loop return,
// and a panic inside it escapes the loop. Only a test build sets one.
inline base::Tunable<std::function<bool()>> before_pass{nullptr};

}  // namespace lockdown::process_scanner
