// Key interception: the decision over the five event values and the mode, and the monitor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lockdown/keyboard/keyboard.h"
#include "lockdown/keyboard/macos.h"
#include "platform/platform.h"
#include "state/health/health.h"
#include "state/mode/mode.h"
#include "state/testing.h"
#include "support/test_util.h"

namespace {

using lockdown::keyboard::Verdict;
using state::mode::Mode;

// CMD comes from the platform layer while the other modifiers are plain masks here. The table uses
// them to show that chords without the Command bit pass (Ctrl+Option+Shift+M), and that extra bits
// next to Command keep a swallow (Cmd+Shift+W).
constexpr uint64_t CMD = platform::FLAG_COMMAND;
constexpr uint64_t SHIFT = 0x20000, CONTROL = 0x40000, OPTION = 0x80000, FN = 0x800000;

// Builds a key-down event from a key code and modifier flags. The subtype and data1 fields stay at
// zero, because the key rows are told apart only by code and flags.
platform::Event key(uint16_t code, uint64_t flags = 0) {
  return {platform::EVENT_KEY_DOWN, 0, 0, code, flags};
}
// A system-defined event; `state` fills the low 16 bits of data1 (key down 0x0A00, up 0x0B00).
platform::Event aux(uint16_t number, int16_t subtype = 8, uint16_t state = 0x0A00) {
  // The key number sits from bit 16 up and the state sits below it. For example, aux(2) gives
  // data1 = (2 << 16) | 0x0A00 = 0x20A00. Subtype 8 is the default because the table's media rows
  // use it; the same key number with subtype 7 or -8 passes.
  return {platform::EVENT_SYSTEM_DEFINED, subtype, (int64_t{number} << 16) | state, 0, 0};
}

// Only the Exam verdict is stored, because every other mode is expected to pass every row.
struct Case {
  const char* name;
  platform::Event event;
  Verdict in_exam;
};

// The table is a function-local static, built on the first call and reused after that. The last
// row sets the upper 32 bits of data1 and puts key number 7 in bits 16 and up, and it is still
// swallowed as mute. So decide reads the key number from bits 16 to 31, whatever the sign bit
// holds.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"Cmd+H", key(4, CMD), Verdict::SwallowKey},
      {"Cmd+W", key(13, CMD), Verdict::SwallowKey},
      {"Cmd+M", key(46, CMD), Verdict::SwallowKey},
      {"Cmd+Shift+W", key(13, CMD | SHIFT), Verdict::SwallowKey},
      {"H alone", key(4), Verdict::Pass},
      {"W alone", key(13), Verdict::Pass},
      {"Ctrl+Option+Shift+M without Cmd", key(46, CONTROL | OPTION | SHIFT), Verdict::Pass},
      {"Escape", key(53), Verdict::SwallowKey},
      {"F1", key(122), Verdict::SwallowKey},
      {"F2", key(120), Verdict::SwallowKey},
      {"F3", key(99), Verdict::SwallowKey},
      {"F4", key(118), Verdict::SwallowKey},
      {"F5", key(96), Verdict::SwallowKey},
      {"Ctrl+F5", key(96, CONTROL), Verdict::SwallowKey},
      {"Cmd+F5", key(96, CMD), Verdict::SwallowKey},
      {"F6", key(97), Verdict::SwallowKey},
      {"F7", key(98), Verdict::SwallowKey},
      {"F8", key(100), Verdict::SwallowKey},
      {"F9", key(101), Verdict::SwallowKey},
      {"F10", key(109), Verdict::SwallowKey},
      {"F11", key(103), Verdict::SwallowKey},
      {"Fn+F12", key(111, FN), Verdict::SwallowKey},
      {"Cmd+Q", key(12, CMD), Verdict::Pass},
      {"Cmd+Tab", key(48, CMD), Verdict::Pass},
      {"Cmd+Space", key(49, CMD), Verdict::Pass},
      {"Cmd+C", key(8, CMD), Verdict::Pass},
      {"Cmd+V", key(9, CMD), Verdict::Pass},
      {"A", key(0), Verdict::Pass},
      {"F13 (105)", key(105), Verdict::Pass},
      {"key code past the table", key(0xFFFF, CMD), Verdict::Pass},
      {"sound up", aux(0), Verdict::SwallowAux},
      {"sound up released", aux(0, 8, 0x0B00), Verdict::SwallowAux},
      {"sound down", aux(1), Verdict::SwallowAux},
      {"brightness up", aux(2), Verdict::SwallowAux},
      {"brightness down", aux(3), Verdict::SwallowAux},
      {"caps lock", aux(4), Verdict::Pass},
      {"power", aux(6), Verdict::Pass},
      {"mute", aux(7), Verdict::SwallowAux},
      {"eject", aux(14), Verdict::Pass},
      {"play", aux(16), Verdict::SwallowAux},
      {"next", aux(17), Verdict::SwallowAux},
      {"previous", aux(18), Verdict::SwallowAux},
      {"fast forward", aux(19), Verdict::SwallowAux},
      {"rewind", aux(20), Verdict::SwallowAux},
      {"illumination up", aux(21), Verdict::SwallowAux},
      {"illumination down", aux(22), Verdict::SwallowAux},
      {"illumination toggle", aux(23), Verdict::Pass},
      {"key number 0xFFFF", aux(0xFFFF), Verdict::Pass},
      {"other subtype, sound-up data", aux(0, 7), Verdict::Pass},
      {"negative subtype", aux(0, -8), Verdict::Pass},
      {"system-defined with an Escape key code", {14, 1, 0, 53, 0}, Verdict::Pass},
      {"sign bit of data1 set",
       {14, 8, int64_t(0xFFFFFFFF00000000ull) | (int64_t{7} << 16), 0, 0},
       Verdict::SwallowAux},
  };
  return table;
}

// Each row is checked twice: in Exam against its stored verdict, then in Setup, PostExam and
// Mode{7}, a value outside the named modes. Every one of those other modes must give Pass, so
// interception is tied to Exam alone.
TEST(KeyDecision, ByEventAndMode) {
  for (const auto& c : cases()) {
    // SCOPED_TRACE names the row, so a failure points at the row and not just at this one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lockdown::keyboard::decide(c.event, Mode::Exam), c.in_exam);
    for (Mode mode : {Mode::Setup, Mode::PostExam, Mode{7}})
      EXPECT_EQ(lockdown::keyboard::decide(c.event, mode), Verdict::Pass);
  }
}

// Both the platform mock and the state are reset before and after each test, so monitor count,
// mode and hook health never carry over. Stderr is captured from SetUp on, and TearDown drains
// whatever is left.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::reset();
    state::testing::reset();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    (void)::testing::internal::GetCapturedStderr();
    state::testing::reset();
    platform::testing::reset();
  }
  std::string log() { return testsupport::take_captured_stderr(); }
};

// Calling install_local_monitor twice registers two monitors and marks the hook health as
// Installed.
TEST_F(MonitorTest, SwallowsOnlyInExamAndLogsEachSwallowedEvent) {
  lockdown::keyboard::macos::install_local_monitor();
  lockdown::keyboard::macos::install_local_monitor();
  EXPECT_EQ(platform::testing::monitor_count(), 2u);
  EXPECT_EQ(state::health::hook(), state::health::Hook::Installed);

  // Outside Exam (the mode after reset), even events that Exam would swallow dispatch as true,
  // which means they go on, and nothing is logged.
  for (auto e : {key(13, CMD), key(103), key(53), aux(0)})
    EXPECT_TRUE(platform::dispatch_local_event(e));
  EXPECT_EQ(log(), "");

  // In Exam, a swallowed event dispatches as false and writes one line: the key code and the Cmd
  // state for keys, the key number for aux events. A and illumination toggle go on silently, so
  // five swallows give exactly five lines.
  state::testing::set_mode(Mode::Exam);
  EXPECT_FALSE(platform::dispatch_local_event(key(13, CMD | SHIFT)));
  EXPECT_FALSE(platform::dispatch_local_event(key(96, CONTROL)));
  EXPECT_FALSE(platform::dispatch_local_event(key(96, CMD)));
  EXPECT_FALSE(platform::dispatch_local_event(aux(0, 8, 0x0A00)));
  EXPECT_FALSE(platform::dispatch_local_event(aux(0, 8, 0x0B00)));
  EXPECT_TRUE(platform::dispatch_local_event(key(0)));
  EXPECT_TRUE(platform::dispatch_local_event(aux(23)));
  // The first monitor swallows; the second never sees the event.
  EXPECT_EQ(log(),
            "[lockdown] touche avalée keyCode=13 cmd=true\n"
            "[lockdown] touche avalée keyCode=96 cmd=false\n"
            "[lockdown] touche avalée keyCode=96 cmd=true\n"
            "[lockdown] aux-key avalée code=0\n"
            "[lockdown] aux-key avalée code=0\n");
}

// A refused install after a good one moves the health from Installed to Failed. It writes one
// critical line, so an earlier success does not hide a later failure.
TEST_F(MonitorTest, RefusedMonitorIsRecordedWithOneCriticalLine) {
  lockdown::keyboard::macos::install_local_monitor();
  EXPECT_EQ(state::health::hook(), state::health::Hook::Installed);
  platform::refuse_monitors.set(true);
  lockdown::keyboard::macos::install_local_monitor();
  EXPECT_EQ(state::health::hook(), state::health::Hook::Failed);
  EXPECT_EQ(log(),
            "[lockdown] CRITIQUE: addLocalMonitorForEventsMatchingMask a renvoyé None — "
            "interception clavier native désactivée. Seul le filet JS est actif.\n");
}

}  // namespace
