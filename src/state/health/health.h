// The health record of the watchers, read by the heartbeat. Every value is one atomic, read and
// written with plain loads and stores: the writers go through record_*, the readers through the
// getters, one load each.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace state::health {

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

// The screen count of a reading; none (no reading) stores all ones.
void record_displays(std::optional<uint64_t> count);

void record_hook(Hook hook);

// A scan that gave a report: the time of the scan (0 for a clock before the epoch), the scanner
// ok and the processes it could not read, in this order.
void record_scan(uint64_t at_ms, uint32_t unreadable_processes);

// A scan that failed, or a scan loop that died: the time of the last good scan stays.
void record_scan_failure();

uint64_t displays();  // screen count; DISPLAYS_UNKNOWN when unknown
Scanner scanner();
uint32_t unreadable_processes();
uint64_t last_scan_ok_at_ms();  // ms since the epoch, 0 never
Hook hook();

}  // namespace state::health
