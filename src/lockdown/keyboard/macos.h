// The native key monitor: a local event monitor of the application, fed before the web view.
#pragma once

#include "platform/platform.h"

namespace lockdown::keyboard::macos {

// Main thread. Adds one more monitor (none is ever removed) and records the outcome in the
// health record (state::health::record_hook): installed, or failed (with its log line).
void install_local_monitor();

// The monitor's handler: true lets the event through, false swallows it (with its log line).
bool handle_event(const platform::Event& event);

}  // namespace lockdown::keyboard::macos
