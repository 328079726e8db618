// The health record of the watchers, read by the heartbeat.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace lockdown::health {

inline constexpr uint64_t DISPLAYS_UNKNOWN = std::numeric_limits<uint64_t>::max();

inline std::atomic<uint64_t> DISPLAYS{DISPLAYS_UNKNOWN};  // screen count; all ones when unknown
inline std::atomic<uint8_t> SCANNER{0};                   // 0 none yet, 1 ok, 2 failed or dead
inline std::atomic<uint32_t> UNREADABLE_PROCESSES{0};
inline std::atomic<uint64_t> LAST_SCAN_OK_AT_MS{0};  // ms since the epoch, 0 never
inline std::atomic<uint8_t> HOOK{0};                 // 0 not set, 1 installed, 2 failed

}  // namespace lockdown::health
