// Test builds only: the exam state set by hand, and put back to its start.
#pragma once

#if VX_TEST_SEAMS
#include <cstdint>

#include "state/health/health.h"
#include "state/mode/mode.h"

namespace state::testing {

// The whole health record; the defaults are its start.
struct Health {
  uint64_t displays = health::DISPLAYS_UNKNOWN;
  health::Scanner scanner = health::Scanner::NoScanYet;
  uint32_t unreadable_processes = 0;
  uint64_t last_scan_ok_at_ms = 0;
  health::Hook hook = health::Hook::NotSet;
};

void set_mode(mode::Mode mode);  // any byte, without the transitions' checks
void set_health(const Health& h);

// The state of a starting process: setup, and the start of the health record.
inline void reset() {
  set_mode(mode::Mode::Setup);
  set_health({});
}

}  // namespace state::testing
#endif
