// Key interception during an exam: which key-down and system-defined events are swallowed, and
// the page-side Escape filter.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"
#include "state/mode/mode.h"

namespace lockdown::keyboard {

// Key-down (type 10) and system-defined (type 14) events.
inline constexpr uint64_t KEY_MONITOR_MASK = 0x4400;
// Auxiliary control-button key numbers (system-defined subtype 8) swallowed, one bit per number
// 0 to 22: sound up/down, brightness up/down, mute, play, next, previous, fast forward, rewind,
// keyboard illumination up/down.
inline constexpr uint32_t AUX_KEY_MASK = 0x7F008F;
inline constexpr int16_t AUX_CONTROL_SUBTYPE = 8;

enum class Verdict : uint8_t {
  Pass,
  SwallowKey,  // a key-down: log its key code and the Command flag
  SwallowAux,  // an auxiliary key: log its key number
};

// What the event would be if the mode were exam. Reads only type, subtype, data1, key_code and
// modifier_flags.
Verdict classify(const platform::Event& event);

// The decision for one event while the exam mode is `current_mode`.
inline Verdict decide(const platform::Event& event, state::mode::Mode current_mode) {
  Verdict v = classify(event);
  return current_mode == state::mode::Mode::Exam ? v : Verdict::Pass;
}

// Key number of a system-defined event: bits 16 to 31 of data1.
inline uint16_t aux_key_number(const platform::Event& event) {
  return static_cast<uint16_t>(static_cast<uint64_t>(event.data1) >> 16);
}
inline bool command_held(const platform::Event& event) {
  return (event.modifier_flags & platform::FLAG_COMMAND) != 0;
}

// Swallows Escape key-downs in the page (capture phase on document and window); installs itself
// once per page. lockdown/keyboard/escape_filter.js, compiled in.
extern const std::string_view ESCAPE_FILTER_SCRIPT;

}  // namespace lockdown::keyboard
