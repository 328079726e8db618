// The presentation options on the portable side: which options mean what on this desktop, and
// that every change, the reset included, reaches the backend's hook.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using platform::PresentationEffect;

// The table pins each known bit alone: bits 5 to 8 hold the keyboard only, bits 1 and 3 keep the
// window above only, and bits 0, 2, 4 and those from 9 up change neither. So 0x1EA, with bits 1, 3
// and 5 to 8 set, yields both.
TEST(PresentationEffect, OptionsThatNameDesktopShortcutsHoldTheKeyboardTheBarsKeepTheWindowAbove) {
  struct Case {
    const char* what;
    uint64_t options;
    PresentationEffect effect;
  };
  const Case cases[] = {
      {"default", 0, {false, false}},
      {"the exam's options", 0x1EA, {true, true}},
      {"hide the Dock", 1 << 1, {false, true}},
      {"hide the menu bar", 1 << 3, {false, true}},
      {"no process switching", 1 << 5, {true, false}},
      {"no force quit", 1 << 6, {true, false}},
      {"no log-out, restart, shutdown", 1 << 7, {true, false}},
      {"no hiding the application", 1 << 8, {true, false}},
      {"auto-hide the Dock and the menu bar", (1 << 0) | (1 << 2), {false, false}},
      {"no Apple menu", 1 << 4, {false, false}},
      {"fullscreen, auto-hide toolbar", (1 << 10) | (1 << 11), {false, false}},
      {"bits above the known ones", ~uint64_t{0x1FF}, {false, false}},
      {"every bit", ~uint64_t{0}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto effect = platform::presentation_effect(c.options);
    EXPECT_EQ(effect.hold_keyboard, c.effect.hold_keyboard);
    EXPECT_EQ(effect.keep_above, c.effect.keep_above);
  }
}

// What the hook saw, in order: "attach" or "hold=<0|1> above=<0|1>".
std::vector<std::string> g_seen;

class PresentationHook : public ::testing::Test {
 protected:
  // Platform state is reset on both sides of each test so that options and a hook do not leak
  // between tests; g_seen is a global the hook appends to, so it is cleared too.
  void SetUp() override {
    platform::testing::reset();
    g_seen.clear();
  }
  void TearDown() override { platform::testing::reset(); }
  // The first entry records an attached window, the second the effect of each change, so a whole
  // run compares as one vector.
  static void install() {
    platform::set_presentation_hook({
        [](platform::WebView*) { g_seen.push_back("attach"); },
        [](PresentationEffect e) {
          g_seen.push_back(std::string("hold=") + (e.hold_keyboard ? "1" : "0") +
                           " above=" + (e.keep_above ? "1" : "0"));
        },
    });
  }
};

TEST_F(PresentationHook, EveryChangeTakesEffectTheResetIncluded) {
  platform::set_presentation_options(0x1EA);  // before any backend: recorded only
  EXPECT_EQ(platform::presentation_options(), 0x1EAu);
  install();
  // Attaching a window, here a null one, reports the attach and then at once the effect of the
  // options recorded before install: 0x1EA gives hold=1 above=1.
  platform::set_presentation_window(nullptr);
  platform::set_presentation_options(1 << 5);
  platform::set_presentation_options(0x1EA);
  // Setting the same options twice still reaches the hook, as the second "hold=1 above=1" shows.
  platform::set_presentation_options(0x1EA);
  // The reset to 0 is reported like any change, as hold=0 above=0, and reads back as 0.
  platform::set_presentation_options(0);
  EXPECT_EQ(g_seen, (std::vector<std::string>{
                        "attach", "hold=1 above=1",  // the window gets the current effect at once
                        "hold=1 above=0", "hold=1 above=1", "hold=1 above=1", "hold=0 above=0"}));
  EXPECT_EQ(platform::presentation_options(), 0u);
}

}  // namespace
