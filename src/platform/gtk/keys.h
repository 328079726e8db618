// Needs nothing of GTK: the pure translation of a desktop key event into the five values a local
// event monitor sees (the GTK glue in platform/gtk/gtk_platform.cpp fills KeyInput).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/platform.h"

namespace platform::gtk {

// One key press or release as the X server reports it.
struct KeyInput {
  uint16_t hardware_keycode = 0;  // X keycode (evdev code + 8)
  uint32_t keysym = 0;            // X keysym of the produced symbol
  bool press = true;
  bool control = false, shift = false, alt = false;
};

inline constexpr uint16_t NO_KEY_CODE = 0xFFFF;  // a key without a virtual key code

inline constexpr uint64_t FLAG_SHIFT = 0x20000;
inline constexpr uint64_t FLAG_OPTION = 0x80000;

inline constexpr int16_t SUBTYPE_AUX_CONTROL_BUTTONS = 8;
inline constexpr int64_t AUX_KEY_DOWN = 0x0A00;
inline constexpr int64_t AUX_KEY_UP = 0x0B00;

// The virtual key code (US ANSI position) of an X keycode, or of the keysym when the keycode is
// not one of a standard keyboard; NO_KEY_CODE when neither is known.
uint16_t virtual_key_code(uint16_t hardware_keycode, uint32_t keysym);

// The auxiliary key number of a media keysym, or nothing.
std::optional<uint16_t> aux_key_number(uint32_t keysym);

// Media keys give system-defined events (subtype 8) on press and release; other keys give a
// key-down on press and nothing on release. Control stands for Command.
std::optional<Event> translate_key(const KeyInput& input);

}  // namespace platform::gtk
