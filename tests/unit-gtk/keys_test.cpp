/*
 * Tests translate_key, which turns one GTK key input (hardware keycode, keysym, pressed flag,
 * ctrl, shift, alt) into an optional platform event. The KeyDown cases show that a press gives a
 * key-down event whose key code follows the physical keycode, falling back to the keysym when the
 * keycode is unknown, and whose flags come from ctrl, shift and alt. Releases of ordinary keys
 * give no event. The MediaKey cases show that media keysyms give system-defined events on both
 * press and release. Both tables run as parameterised suites, and each case is named after its
 * name field.
 */
#include "platform/gtk/keys.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using platform::Event;
using platform::gtk::KeyInput;
using platform::gtk::translate_key;

// X keysyms used below.
constexpr uint32_t kEscape = 0xff1b, kF1 = 0xffbe, kF5 = 0xffc2, kF11 = 0xffc8, kF12 = 0xffc9;
constexpr uint32_t kReturn = 0xff0d, kTab = 0xff09, kBackSpace = 0xff08, kDelete = 0xffff;
constexpr uint32_t kUp = 0xff52, kLeft = 0xff51, kRight = 0xff53, kDown = 0xff54;
// These keysyms feed only the MediaKey table below.
constexpr uint32_t kRaiseVolume = 0x1008ff13, kLowerVolume = 0x1008ff11, kMute = 0x1008ff12;
constexpr uint32_t kBrightUp = 0x1008ff02, kBrightDown = 0x1008ff03, kPlay = 0x1008ff14;
constexpr uint32_t kNext = 0x1008ff17, kPrev = 0x1008ff16, kForward = 0x1008ff97;
constexpr uint32_t kRewind = 0x1008ff3e, kKbdUp = 0x1008ff05, kKbdDown = 0x1008ff06;
constexpr uint32_t kKbdToggle = 0x1008ff04, kEject = 0x1008ff2c;

// Ctrl is expected to come out as the platform's command flag, while shift and alt use the GTK
// layer's own flags; CtrlShiftW, for example, expects CMD | SHIFT.
constexpr uint64_t CMD = platform::FLAG_COMMAND, SHIFT = platform::gtk::FLAG_SHIFT,
                   OPT = platform::gtk::FLAG_OPTION;

// Builds a press: the pressed member is true and each modifier is off unless it is passed.
KeyInput press(uint16_t keycode, uint32_t keysym, bool ctrl = false, bool shift = false,
               bool alt = false) {
  return KeyInput{keycode, keysym, true, ctrl, shift, alt};
}
// A release carries no modifiers: the members after the pressed flag are left to their defaults.
KeyInput release(uint16_t keycode, uint32_t keysym) { return KeyInput{keycode, keysym, false}; }

// One row of the key-down table: the input, then the key code and modifier flags the event must
// carry.
struct KeyDownCase {
  std::string name;
  KeyInput input;
  uint16_t key_code;
  uint64_t flags;
};
// A case reads as its name in test listings and failures.
void PrintTo(const KeyDownCase& c, std::ostream* os) { *os << c.name; }

class KeyDown : public testing::TestWithParam<KeyDownCase> {};

// A key-down event must leave subtype and data1 at zero, because those fields are only set for
// system-defined events.
TEST_P(KeyDown, GivesTheVirtualKeyCodeOfThePosition) {
  const auto& c = GetParam();
  auto event = translate_key(c.input);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, platform::EVENT_KEY_DOWN);
  EXPECT_EQ(event->key_code, c.key_code);
  EXPECT_EQ(event->modifier_flags, c.flags);
  EXPECT_EQ(event->subtype, 0);
  EXPECT_EQ(event->data1, 0);
}

// CtrlW and PlainW share keycode 25 and code 13 and differ only in flags. The AZERTY rows show
// that the keysym is ignored when the keycode is known. Keycodes 200 and 250 are outside the
// keymap, so F5 and Escape still map through their keysyms. UnknownKey still yields an event, with
// NO_KEY_CODE.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDown,
    testing::Values(
        KeyDownCase{"Escape", press(9, kEscape), 53, 0}, KeyDownCase{"F1", press(67, kF1), 122, 0},
        KeyDownCase{"F2", press(68, 0xffbf), 120, 0}, KeyDownCase{"F3", press(69, 0xffc0), 99, 0},
        KeyDownCase{"F4", press(70, 0xffc1), 118, 0}, KeyDownCase{"F5", press(71, kF5), 96, 0},
        KeyDownCase{"F6", press(72, 0xffc3), 97, 0}, KeyDownCase{"F7", press(73, 0xffc4), 98, 0},
        KeyDownCase{"F8", press(74, 0xffc5), 100, 0}, KeyDownCase{"F9", press(75, 0xffc6), 101, 0},
        KeyDownCase{"F10", press(76, 0xffc7), 109, 0}, KeyDownCase{"F11", press(95, kF11), 103, 0},
        KeyDownCase{"F12", press(96, kF12), 111, 0},
        KeyDownCase{"CtrlF5", press(71, kF5, true), 96, CMD},
        KeyDownCase{"CtrlW", press(25, 'w', true), 13, CMD},
        KeyDownCase{"CtrlShiftW", press(25, 'W', true, true), 13, CMD | SHIFT},
        KeyDownCase{"CtrlH", press(43, 'h', true), 4, CMD},
        KeyDownCase{"CtrlM", press(58, 'm', true), 46, CMD},
        KeyDownCase{"CtrlQ", press(24, 'q', true), 12, CMD},
        KeyDownCase{"PlainW", press(25, 'w'), 13, 0},
        KeyDownCase{"AltTab", press(23, kTab, false, false, true), 48, OPT},
        KeyDownCase{"A", press(38, 'a'), 0, 0}, KeyDownCase{"One", press(10, '1'), 18, 0},
        KeyDownCase{"Zero", press(19, '0'), 29, 0},
        KeyDownCase{"Return", press(36, kReturn), 36, 0},
        KeyDownCase{"Space", press(65, ' '), 49, 0},
        KeyDownCase{"BackSpace", press(22, kBackSpace), 51, 0},
        KeyDownCase{"Delete", press(119, kDelete), 117, 0},
        KeyDownCase{"Up", press(111, kUp), 126, 0}, KeyDownCase{"Left", press(113, kLeft), 123, 0},
        KeyDownCase{"Right", press(114, kRight), 124, 0},
        KeyDownCase{"Down", press(116, kDown), 125, 0},
        // The position decides: the W key of an AZERTY layout produces "z".
        KeyDownCase{"AzertyZOnWKey", press(25, 'z', true), 13, CMD},
        KeyDownCase{"AzertyWOnZKey", press(52, 'w', true), 6, CMD},
        // A keycode outside the keymap (a remapped key) falls back to its keysym.
        KeyDownCase{"ScratchKeycodeF5", press(200, kF5), 96, 0},
        KeyDownCase{"ScratchKeycodeEscape", press(250, kEscape), 53, 0},
        KeyDownCase{"UnknownKey", press(200, 0x1008ff99), platform::gtk::NO_KEY_CODE, 0}),
    [](const auto& info) { return info.param.name; });

// Releasing Escape or W gives an empty result, so no key-up event is ever delivered for them.
TEST(KeyUp, OfOrdinaryKeysIsNotDelivered) {
  EXPECT_FALSE(translate_key(release(9, kEscape)));
  EXPECT_FALSE(translate_key(release(25, 'w')));
}

struct MediaCase {
  std::string name;
  uint32_t keysym;
  int64_t key_number;
};
void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

class MediaKey : public testing::TestWithParam<MediaCase> {};

// Each media key is tried as a press and then as a release.
TEST_P(MediaKey, GivesSystemDefinedEventsOnPressAndRelease) {
  const auto& c = GetParam();
  for (bool down : {true, false}) {
    // The keycode is the same for every case, so only the keysym can pick the key number.
    KeyInput input{180, c.keysym, down};
    auto event = translate_key(input);
    ASSERT_TRUE(event) << (down ? "press" : "release");
    EXPECT_EQ(event->type, platform::EVENT_SYSTEM_DEFINED);
    EXPECT_EQ(event->subtype, 8);
    // data1 is the key number shifted into the upper 16 bits, ORed with 0x0A00 for a press or
    // 0x0B00 for a release. For Mute (7) that is 0x70A00 on press and 0x70B00 on release.
    EXPECT_EQ(event->data1, (c.key_number << 16) | (down ? 0x0A00 : 0x0B00));
    // Reads the key number back out of bits 16 to 31, so a wrong shift fails even if the full
    // value happened to match.
    EXPECT_EQ((event->data1 >> 16) & 0xFFFF, c.key_number);
  }
}

// Each row pairs a keysym constant with the key number it must carry in data1.
INSTANTIATE_TEST_SUITE_P(
    Keys, MediaKey,
    testing::Values(MediaCase{"RaiseVolume", kRaiseVolume, 0},
                    MediaCase{"LowerVolume", kLowerVolume, 1},
                    MediaCase{"BrightnessUp", kBrightUp, 2},
                    MediaCase{"BrightnessDown", kBrightDown, 3}, MediaCase{"Mute", kMute, 7},
                    MediaCase{"Play", kPlay, 16}, MediaCase{"Next", kNext, 17},
                    MediaCase{"Previous", kPrev, 18}, MediaCase{"Forward", kForward, 19},
                    MediaCase{"Rewind", kRewind, 20}, MediaCase{"KbdBrightnessUp", kKbdUp, 21},
                    MediaCase{"KbdBrightnessDown", kKbdDown, 22}, MediaCase{"Eject", kEject, 14},
                    MediaCase{"KbdLightToggle", kKbdToggle, 23}),
    [](const auto& info) { return info.param.name; });

}  // namespace
