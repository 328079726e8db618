// Needs the X keysym names of GDK 3 (gdk/gdkkeysyms.h) only.
#include "platform/gtk/keys.h"

#include <gdk/gdkkeysyms.h>

#include <array>
#include <utility>

namespace platform::gtk {
namespace {

// One entry of a lookup table; from is 32 bits wide because it also holds X keysyms, while to is a
// virtual key code or an auxiliary key number.
struct Pair {
  uint32_t from;
  uint16_t to;
};

// X keycodes of the evdev keymap -> virtual key codes of the same position.
constexpr Pair kKeycodes[] = {
    {9, 53},    {10, 18},   {11, 19},   {12, 20},   {13, 21},   {14, 23},   {15, 22},   {16, 26},
    {17, 28},   {18, 25},   {19, 29},   {20, 27},   {21, 24},   {22, 51},   {23, 48},   {24, 12},
    {25, 13},   {26, 14},   {27, 15},   {28, 17},   {29, 16},   {30, 32},   {31, 34},   {32, 31},
    {33, 35},   {34, 33},   {35, 30},   {36, 36},   {37, 59},   {38, 0},    {39, 1},    {40, 2},
    {41, 3},    {42, 5},    {43, 4},    {44, 38},   {45, 40},   {46, 37},   {47, 41},   {48, 39},
    {49, 50},   {50, 56},   {51, 42},   {52, 6},    {53, 7},    {54, 8},    {55, 9},    {56, 11},
    {57, 45},   {58, 46},   {59, 43},   {60, 47},   {61, 44},   {62, 60},   {63, 67},   {64, 58},
    {65, 49},   {66, 57},   {67, 122},  {68, 120},  {69, 99},   {70, 118},  {71, 96},   {72, 97},
    {73, 98},   {74, 100},  {75, 101},  {76, 109},  {79, 89},   {80, 91},   {81, 92},   {82, 78},
    {83, 86},   {84, 87},   {85, 88},   {86, 69},   {87, 83},   {88, 84},   {89, 85},   {90, 82},
    {91, 65},   {94, 10},   {95, 103},  {96, 111},  {104, 76},  {105, 62},  {106, 75},  {108, 61},
    {110, 115}, {111, 126}, {112, 116}, {113, 123}, {114, 124}, {115, 119}, {116, 125}, {117, 121},
    {118, 114}, {119, 117}, {125, 81},  {133, 55},  {134, 54},
};

// Keysyms of keys whose keycode is not in the keymap above (a remapped or scratch keycode).
constexpr Pair kKeysyms[] = {
    {GDK_KEY_Escape, 53},    {GDK_KEY_F1, 122},        {GDK_KEY_F2, 120},      {GDK_KEY_F3, 99},
    {GDK_KEY_F4, 118},       {GDK_KEY_F5, 96},         {GDK_KEY_F6, 97},       {GDK_KEY_F7, 98},
    {GDK_KEY_F8, 100},       {GDK_KEY_F9, 101},        {GDK_KEY_F10, 109},     {GDK_KEY_F11, 103},
    {GDK_KEY_F12, 111},      {GDK_KEY_Return, 36},     {GDK_KEY_Tab, 48},      {GDK_KEY_space, 49},
    {GDK_KEY_BackSpace, 51}, {GDK_KEY_Delete, 117},    {GDK_KEY_Left, 123},    {GDK_KEY_Right, 124},
    {GDK_KEY_Down, 125},     {GDK_KEY_Up, 126},        {GDK_KEY_Home, 115},    {GDK_KEY_End, 119},
    {GDK_KEY_Page_Up, 116},  {GDK_KEY_Page_Down, 121}, {GDK_KEY_KP_Enter, 76},
};

// Media keysyms -> auxiliary key numbers.
constexpr Pair kAuxKeys[] = {
    {GDK_KEY_AudioRaiseVolume, 0},
    {GDK_KEY_AudioLowerVolume, 1},
    {GDK_KEY_MonBrightnessUp, 2},
    {GDK_KEY_MonBrightnessDown, 3},
    {GDK_KEY_PowerOff, 6},
    {GDK_KEY_AudioMute, 7},
    {GDK_KEY_Eject, 14},
    {GDK_KEY_AudioPlay, 16},
    {GDK_KEY_AudioPause, 16},
    {GDK_KEY_AudioNext, 17},
    {GDK_KEY_AudioPrev, 18},
    {GDK_KEY_AudioForward, 19},
    {GDK_KEY_AudioRewind, 20},
    {GDK_KEY_KbdBrightnessUp, 21},
    {GDK_KEY_KbdBrightnessDown, 22},
    {GDK_KEY_KbdLightOnOff, 23},
};

// Built at compile time: 256 slots indexed by X keycode, all NO_KEY_CODE except those listed in
// kKeycodes, whose keycodes all lie below 256. Keycodes left out, such as 77 or 78, stay
// NO_KEY_CODE and so fall back to the keysym table.
constexpr auto kKeycodeTable = [] {
  std::array<uint16_t, 256> table{};
  table.fill(NO_KEY_CODE);
  for (const auto& p : kKeycodes) table[p.from] = p.to;
  return table;
}();

// Linear search; the first entry with a matching key wins, so a key listed twice answers with its
// first value.
template <size_t N>
std::optional<uint16_t> find(const Pair (&pairs)[N], uint32_t key) {
  for (const auto& p : pairs)
    if (p.from == key) return p.to;
  return std::nullopt;
}

}  // namespace

// The keycode takes precedence: the keysym is consulted only when the keycode is 256 or above or
// its slot holds NO_KEY_CODE, so a listed keycode gives its position's code whatever symbol the
// layout produces.
uint16_t virtual_key_code(uint16_t hardware_keycode, uint32_t keysym) {
  if (hardware_keycode < kKeycodeTable.size() && kKeycodeTable[hardware_keycode] != NO_KEY_CODE)
    return kKeycodeTable[hardware_keycode];
  return find(kKeysyms, keysym).value_or(NO_KEY_CODE);
}

// AudioPlay and AudioPause both give 16, so the two are indistinguishable to whoever reads the
// number.
std::optional<uint16_t> aux_key_number(uint32_t keysym) { return find(kAuxKeys, keysym); }

std::optional<Event> translate_key(const KeyInput& input) {
  uint64_t flags = 0;
  if (input.control) flags |= FLAG_COMMAND;
  if (input.shift) flags |= FLAG_SHIFT;
  if (input.alt) flags |= FLAG_OPTION;

  // Media keys are tested before the release check, so they report both press and release, and
  // they carry the same modifier flags as other keys.
  if (auto aux = aux_key_number(input.keysym)) {
    Event e;
    e.type = EVENT_SYSTEM_DEFINED;
    e.subtype = SUBTYPE_AUX_CONTROL_BUTTONS;
    // The aux number goes above bit 16 and the down or up code in the low bits: AudioMute (7)
    // pressed gives (7 << 16) | 0x0A00 = 0x70A00.
    e.data1 = (static_cast<int64_t>(*aux) << 16) | (input.press ? AUX_KEY_DOWN : AUX_KEY_UP);
    e.modifier_flags = flags;
    return e;
  }
  // Releases of other keys produce no event, so the GTK handler passes them on untouched.
  if (!input.press) return std::nullopt;
  Event e;
  e.type = EVENT_KEY_DOWN;
  // An unknown key still yields a key-down, with key code NO_KEY_CODE.
  e.key_code = virtual_key_code(input.hardware_keycode, input.keysym);
  e.modifier_flags = flags;
  return e;
}

}  // namespace platform::gtk
