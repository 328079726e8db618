#pragma once

namespace lockdown::signals {

// SIGTERM / SIGHUP: one fixed 45-byte line on standard error, then _exit(128 + signal).
// Async-signal-safe; restores nothing (the crash marker lets the next start repair the system).
[[noreturn]] void termination_handler(int signal);

}  // namespace lockdown::signals
