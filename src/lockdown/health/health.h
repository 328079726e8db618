// The health record of the watchers, read by the heartbeat. Every value is one atomic, read and
// written with plain loads and stores; the writers go through the functions below.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace lockdown::health {

// The stored byte is the enumerator's value.
enum class Scanner : uint8_t {
  NoScanYet = 0,
  Ok = 1,      // the last scan succeeded
  Failed = 2,  // the last scan failed, or the scan loop died
};
enum class Hook : uint8_t {
  NotSet = 0,
  Installed = 1,  // the native key monitor is installed
  Failed = 2,     // its installation failed
};

inline constexpr uint64_t DISPLAYS_UNKNOWN = std::numeric_limits<uint64_t>::max();

inline std::atomic<uint64_t> DISPLAYS{DISPLAYS_UNKNOWN};  // screen count; all ones when unknown
inline std::atomic<Scanner> SCANNER{Scanner::NoScanYet};
inline std::atomic<uint32_t> UNREADABLE_PROCESSES{0};
inline std::atomic<uint64_t> LAST_SCAN_OK_AT_MS{0};  // ms since the epoch, 0 never
inline std::atomic<Hook> HOOK{Hook::NotSet};

// The screen count of a reading; none (no reading) stores all ones.
inline void record_displays(std::optional<uint64_t> count) {
  DISPLAYS.store(count.value_or(DISPLAYS_UNKNOWN));
}

inline void record_hook(Hook hook) { HOOK.store(hook); }

// A scan that gave a report: the time of the scan (0 for a clock before the epoch), the scanner
// ok and the processes it could not read, in this order.
inline void record_scan(uint64_t at_ms, uint32_t unreadable_processes) {
  LAST_SCAN_OK_AT_MS.store(at_ms);
  SCANNER.store(Scanner::Ok);
  UNREADABLE_PROCESSES.store(unreadable_processes);
}

// A scan that failed, or a scan loop that died: the time of the last good scan stays.
inline void record_scan_failure() {
  SCANNER.store(Scanner::Failed);
  UNREADABLE_PROCESSES.store(0);
}

}  // namespace lockdown::health
