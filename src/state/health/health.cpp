/*
 * Keeps the watchers' health record in five independent atomics. Writers store through record_*,
 * readers load through the getters, and test builds overwrite all five through set_health. Each
 * value is stored and loaded on its own, so a reader that runs during record_scan may see the new
 * scan time beside the previous scanner state.
 */
#include "state/health/health.h"

#include <atomic>

#include "state/testing.h"

namespace state::health {
namespace {

// Starts at all ones, the same value record_displays stores for a missing reading, so no reading
// yet and an unknown count read alike.
std::atomic<uint64_t> DISPLAYS{DISPLAYS_UNKNOWN};
std::atomic<Scanner> SCANNER{Scanner::NoScanYet};
std::atomic<uint32_t> UNREADABLE_PROCESSES{0};
std::atomic<uint64_t> LAST_SCAN_OK_AT_MS{0};
std::atomic<Hook> HOOK{Hook::NotSet};

}  // namespace

void record_displays(std::optional<uint64_t> count) {
  DISPLAYS.store(count.value_or(DISPLAYS_UNKNOWN));
}

void record_hook(Hook hook) { HOOK.store(hook); }

void record_scan(uint64_t at_ms, uint32_t unreadable_processes) {
  LAST_SCAN_OK_AT_MS.store(at_ms);
  SCANNER.store(Scanner::Ok);
  UNREADABLE_PROCESSES.store(unreadable_processes);
}

// Zeroes the unreadable count so no figure from an earlier good scan remains, and keeps that
// scan's time.
void record_scan_failure() {
  SCANNER.store(Scanner::Failed);
  UNREADABLE_PROCESSES.store(0);
}

uint64_t displays() { return DISPLAYS.load(); }
Scanner scanner() { return SCANNER.load(); }
uint32_t unreadable_processes() { return UNREADABLE_PROCESSES.load(); }
uint64_t last_scan_ok_at_ms() { return LAST_SCAN_OK_AT_MS.load(); }
Hook hook() { return HOOK.load(); }

}  // namespace state::health

#if VX_TEST_SEAMS
void state::testing::set_health(const Health& h) {
  using namespace state::health;
  DISPLAYS.store(h.displays);
  SCANNER.store(h.scanner);
  UNREADABLE_PROCESSES.store(h.unreadable_processes);
  LAST_SCAN_OK_AT_MS.store(h.last_scan_ok_at_ms);
  HOOK.store(h.hook);
}
#endif
