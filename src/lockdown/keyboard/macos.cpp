/*
 * Decides for each monitored event whether it goes through: classify first, then the exam mode,
 * logging each swallowed key, and installs the monitor, recording the outcome in the health
 * record.
 */
#include "lockdown/keyboard/macos.h"

#include <string>

#include "base/log.h"
#include "lockdown/keyboard/keyboard.h"
#include "state/health/health.h"
#include "state/mode/mode.h"

namespace lockdown::keyboard::macos {

bool handle_event(const platform::Event& event) {
  Verdict verdict = classify(event);
  // Returning true lets the event through; false, reached only for a swallow verdict during an
  // exam, drops it.
  if (verdict == Verdict::Pass) return true;
  // The mode is read only for events that classify would swallow.
  if (state::mode::current() != state::mode::Mode::Exam) return true;
  if (verdict == Verdict::SwallowAux) {
    base::log_line("[lockdown] aux-key avalée code=" +
                   std::to_string(unsigned{aux_key_number(event)}));
  } else {
    base::log_line("[lockdown] touche avalée keyCode=" + std::to_string(unsigned{event.key_code}) +
                   " cmd=" + (command_held(event) ? "true" : "false"));
  }
  return false;
}

void install_local_monitor() {
  // Success or failure is stored in the health record either way, so the heartbeat can report a
  // missing monitor.
  if (platform::add_local_monitor(KEY_MONITOR_MASK, handle_event)) {
    state::health::record_hook(state::health::Hook::Installed);
    return;
  }
  // clang-format off
  base::log_line("[lockdown] CRITIQUE: addLocalMonitorForEventsMatchingMask a renvoyé None — interception clavier native désactivée. Seul le filet JS est actif.");
  // clang-format on
  state::health::record_hook(state::health::Hook::Failed);
}

}  // namespace lockdown::keyboard::macos
