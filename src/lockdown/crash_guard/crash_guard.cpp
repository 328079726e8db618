#include "lockdown/crash_guard/crash_guard.h"

namespace lockdown::crash_guard {
void arm() {}
void disarm() {}
void recover_at_boot() {}
void install_panic_hook() {}
}  // namespace lockdown::crash_guard
