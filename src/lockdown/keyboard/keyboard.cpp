#include "lockdown/keyboard/keyboard.h"

#include <array>

namespace lockdown::keyboard {
namespace {

enum Rule : uint8_t { NONE = 0, ALWAYS = 1, WITH_COMMAND = 2 };

// Rules by virtual key code (US ANSI positions).
constexpr std::array<uint8_t, 128> KEY_RULES = [] {
  std::array<uint8_t, 128> rules{};
  for (uint16_t code : {4, 13, 46}) rules[code] = WITH_COMMAND;  // H, W, M
  // Escape, then F5 F6 F7 F3 F8 F9 F11 F10 F12 F4 F2 F1.
  for (uint16_t code : {53, 96, 97, 98, 99, 100, 101, 103, 109, 111, 118, 120, 122})
    rules[code] = ALWAYS;
  return rules;
}();

}  // namespace

Verdict classify(const platform::Event& event) {
  if (event.type == platform::EVENT_SYSTEM_DEFINED) {
    if (event.subtype != AUX_CONTROL_SUBTYPE) return Verdict::Pass;
    uint16_t key = aux_key_number(event);
    if (key > 22 || !((AUX_KEY_MASK >> key) & 1)) return Verdict::Pass;
    return Verdict::SwallowAux;
  }
  if (event.key_code >= KEY_RULES.size()) return Verdict::Pass;
  switch (KEY_RULES[event.key_code]) {
    case ALWAYS:
      return Verdict::SwallowKey;
    case WITH_COMMAND:
      return command_held(event) ? Verdict::SwallowKey : Verdict::Pass;
    default:
      return Verdict::Pass;
  }
}

}  // namespace lockdown::keyboard
