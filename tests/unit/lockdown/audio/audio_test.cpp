// Audio muting through the fake osascript, which keeps the mute state in a file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "lockdown/audio/audio.h"
#include "lockdown/audio/macos.h"
#include "runtime/runtime.h"
#include "state/mode/mode.h"
#include "state/testing.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::mode::Mode;

const fs::path kFakeRoot =
    (fs::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root").lexically_normal();

class AudioTest : public ::testing::Test {
 protected:
  // The fake's files are named once for the whole binary, before any thread runs a tool.
  static void SetUpTestSuite() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal; the resulting directory lives for the whole suite.
    char tmpl[] = "/tmp/vx-audio-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The third argument 1 overwrites any earlier value; these two paths are the same ones
    // state_file() and calls_file() return, so the helpers read exactly what the fake writes.
    setenv("VX_FAKE_AUDIO_STATE", (dir_ / "muted").c_str(), 1);
    setenv("VX_FAKE_AUDIO_LOG", (dir_ / "calls").c_str(), 1);
  }
  // Removes the suite directory with everything the fake and the held-root test left in it.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    // Reset on every test because ToolErrors and the late-thread test point the tool root
    // elsewhere.
    sys::tool_root.set(kFakeRoot.string());
    // fs::remove on an absent file just returns false, so a test that never created these files
    // starts the next one just as clean.
    fs::remove(state_file());
    fs::remove(fail_flag());
    fs::remove(slow_flag());
    fs::remove(calls_file());
    state::testing::reset();
    // Clearing the captured entry state makes the next watch_during_exam read the mute state
    // again; a value left from a previous test would skip that read, as
    // CapturedStateIsKeptUntilResetToZero shows.
    lockdown::audio::forget_initial();
    // emplace destroys the previous test's watch before building a new one, so each test waits
    // only on its own tasks.
    tasks_.emplace();
    ::testing::internal::CaptureStderr();
  }
  // The mode is reset before finish_exam, and the wait afterwards catches a watcher that
  // finish_exam reported as late.
  void TearDown() override {
    state::testing::reset();
    lockdown::audio::finish_exam();
    // A watcher left late by finish_exam ends at its next pass; none may run into the next test.
    EXPECT_TRUE(tasks_->wait_ended(30s)) << "an audio-mute thread is still running";
    (void)::testing::internal::GetCapturedStderr();
  }

  static fs::path state_file() { return dir_ / "muted"; }
  // While this file exists the fake fails with exit status 1, which shows up as the error text
  // "osascript exit Some(1)".
  static fs::path fail_flag() { return dir_ / "muted.fail"; }
  static fs::path slow_flag() { return dir_ / "muted.slow"; }
  // The fake appends each call's script here; tests count substrings to see which calls ran.
  static fs::path calls_file() { return dir_ / "calls"; }
  // Writes the content byte for byte with no newline added; the temporary stream flushes and
  // closes at the end of the statement.
  static void plant(const std::string& content) { std::ofstream(state_file()) << content; }
  static std::string state() { return testsupport::read_file(state_file()); }
  static std::string calls() { return testsupport::read_file(calls_file()); }
  // Polls every 10 ms until the deadline, then checks once more, so a state reached just at the
  // limit still counts.
  static bool wait_state(const std::string& want, std::chrono::milliseconds limit = 30000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return state() == want;
  }
  std::string log() { return testsupport::take_captured_stderr(); }
  // The running watcher's done channel.
  static std::shared_ptr<lockdown::audio::Signal> watcher_done() {
    // Reads WATCHER.watcher under its mutex and returns null when no watcher is set; the returned
    // shared_ptr keeps the channel alive even after the watcher is dropped.
    std::lock_guard lock(lockdown::audio::WATCHER.mutex);
    return lockdown::audio::WATCHER.watcher ? lockdown::audio::WATCHER.watcher->done_rx : nullptr;
  }

  std::optional<runtime::testing::TaskWatch> tasks_;
  // Inline static, so one directory serves every test and the static path helpers.
  static inline fs::path dir_;
};

// Only the exact words true or false, after trimming white space, give an answer; case, extra
// words or an empty answer give nullopt, as does a failing tool.
TEST_F(AudioTest, ReadingTheMuteState) {
  struct Case {
    const char* name;
    std::optional<std::string> planted;  // nothing: the tool fails
    std::optional<bool> muted;
  };
  const std::vector<Case> cases = {
      {"true", "true\n", true},
      {"false", "false", false},
      {"white space around", "  true \n\n", true},
      {"capital letter", "True\n", std::nullopt},
      {"empty answer", "", std::nullopt},
      {"other words", "true false\n", std::nullopt},
      {"tool fails", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on every pass so a failing case cannot leak into the ones after it.
    fs::remove(fail_flag());
    if (c.planted)
      plant(*c.planted);
    else
      std::ofstream(fail_flag()) << "";
    // For example "  true \n\n" trims to "true" and gives true, while "True\n" is rejected and
    // gives nullopt.
    EXPECT_EQ(lockdown::audio::macos::is_muted(), c.muted);
  }
}

TEST_F(AudioTest, ToolErrors) {
  std::ofstream(fail_flag()) << "";
  auto failed = lockdown::audio::macos::osascript("output muted of (get volume settings)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "osascript exit Some(1)");

  // A root with no osascript makes the spawn fail with the OS error text, and is_muted turns any
  // tool error into nullopt.
  sys::tool_root.set((dir_ / "no-tools").string());
  auto absent = lockdown::audio::macos::osascript("output muted of (get volume settings)");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "osascript: No such file or directory (os error 2)");
  EXPECT_EQ(lockdown::audio::macos::is_muted(), std::nullopt);
}

// restore_to writes through the fake ("true\n" or "false\n") and reports a failure only on stderr,
// never to the caller.
TEST_F(AudioTest, RestoreSetsTheStateAndLogsItsFailure) {
  lockdown::audio::restore_to(true);
  EXPECT_EQ(state(), "true\n");
  lockdown::audio::restore_to(false);
  EXPECT_EQ(state(), "false\n");
  EXPECT_EQ(log(), "");
  std::ofstream(fail_flag()) << "";
  lockdown::audio::restore_to(false);
  EXPECT_EQ(log(), "[audio] restauration du mute (false) échouée: osascript exit Some(1)\n");
}

TEST_F(AudioTest, MutesAtEntryRemutesAndUnmutesAtTheEnd) {
  plant("false\n");
  state::testing::set_mode(Mode::Exam);
  // The entry state is read before the first muting, so the planted false is captured as Unmuted.
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  EXPECT_EQ(lockdown::audio::initial(), lockdown::audio::Initial::Unmuted);
  EXPECT_TRUE(wait_state("true\n"));

  // Replanting false stands for the candidate unmuting; the watcher mutes again on a later pass.
  plant("false\n");  // the candidate unmutes
  EXPECT_TRUE(wait_state("true\n")) << "the thread did not mute again";

  state::testing::set_mode(Mode::PostExam);
  // With an Unmuted entry state finish_exam unmutes before returning, so the state is checked at
  // once, without polling.
  lockdown::audio::finish_exam();
  EXPECT_EQ(state(), "false\n");
  EXPECT_EQ(log(), "");
}

// The end state follows the entry state: Muted stays muted, while Unmuted and Unreadable both end
// unmuted.
TEST_F(AudioTest, EndOfExamRuleByInitialState) {
  struct Case {
    const char* name;
    std::string planted;
    lockdown::audio::Initial initial;
    std::string after;
  };
  using lockdown::audio::Initial;
  const std::vector<Case> cases = {
      {"not muted at entry", "false\n", Initial::Unmuted, "false\n"},
      {"muted at entry", "true\n", Initial::Muted, "true\n"},
      {"unreadable at entry", "True\n", Initial::Unreadable, "false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.planted);
    // Forgotten on each pass, otherwise the previous case's captured value would be kept and the
    // entry state never read.
    lockdown::audio::forget_initial();
    state::testing::set_mode(Mode::Exam);
    ASSERT_TRUE(lockdown::audio::watch_during_exam());
    EXPECT_EQ(lockdown::audio::initial(), c.initial);
    EXPECT_TRUE(wait_state("true\n"));
    state::testing::set_mode(Mode::PostExam);
    lockdown::audio::finish_exam();
    EXPECT_EQ(state(), c.after);
    EXPECT_EQ(lockdown::audio::initial(), c.initial);  // kept after the exam
  }
}

// A preset entry state is kept as is: watch_during_exam makes no "output muted of" read at all.
TEST_F(AudioTest, CapturedStateIsKeptUntilResetToZero) {
  plant("false\n");
  lockdown::audio::testing::set_initial(lockdown::audio::Initial::Muted);
  state::testing::set_mode(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  EXPECT_EQ(lockdown::audio::initial(), lockdown::audio::Initial::Muted);
  EXPECT_EQ(testsupport::count_of(calls(), "output muted of"), 0u);
}

// No finish_exam here: the watcher sees PostExam on its next pass and unmutes by itself.
TEST_F(AudioTest, ThreadEndsByItselfWhenTheExamEnds) {
  plant("false\n");
  state::testing::set_mode(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  EXPECT_TRUE(wait_state("true\n"));
  state::testing::set_mode(Mode::PostExam);
  EXPECT_TRUE(wait_state("false\n"));  // the thread's own unmute at its next pass
}

TEST_F(AudioTest, FinishingStopsEveryWatcher) {
  plant("false\n");
  state::testing::set_mode(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  ASSERT_TRUE(lockdown::audio::watch_during_exam());  // replaces the first
  EXPECT_TRUE(wait_state("true\n"));
  lockdown::audio::finish_exam();  // the mode is still exam, as on a panic
  EXPECT_EQ(state(), "false\n");
  // The call log is cleared after the finish, so any later muting by either watcher would show up
  // in the count below.
  fs::remove(calls_file());
  ASSERT_TRUE(tasks_->wait_ended(30s)) << "a watcher goes on";
  EXPECT_EQ(testsupport::count_of(calls(), "set volume output muted true"), 0u) << calls();
}

// The thread is held inside its first muting (an osascript that waits while a file exists):
// finish_exam waits its 1.5 s, reports and returns while the thread still runs.
TEST_F(AudioTest, ThreadLateToStopIsReportedAndLeftToEnd) {
  // The wrapper osascript creates `entered`, loops every 10 ms while `hold` exists, then runs the
  // fake with the same arguments; each streamed fs::path is written in quotes.
  const fs::path root = dir_ / "held-root";
  const fs::path hold = dir_ / "hold", entered = dir_ / "entered";
  fs::create_directories(root / "usr/bin");
  std::ofstream(root / "usr/bin/osascript")
      << "#!/bin/sh\n: >" << entered << "\nwhile [ -e " << hold << " ]; do sleep 0.01; done\nexec "
      << (kFakeRoot / "usr/bin/osascript") << " \"$@\"\n";
  // owner_all gives read, write and execute, so the script can be run as a tool.
  fs::permissions(root / "usr/bin/osascript", fs::perms::owner_all);
  std::ofstream(hold) << "";
  fs::remove(entered);
  sys::tool_root.set(root.string());
  // With a Muted entry state finish_exam sends no unmute, which would itself block on the held
  // wrapper.
  lockdown::audio::testing::set_initial(
      lockdown::audio::Initial::Muted);  // muted at entry: nobody unmutes
  state::testing::set_mode(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  // Taken before finish_exam, which may drop the watcher from WATCHER.
  auto done = watcher_done();
  ASSERT_TRUE(done);
  // Gives the watcher up to 3000 × 10 ms = 30 s to reach its first call.
  for (int i = 0; i < 3000 && !fs::exists(entered); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(entered)) << "the thread never began its muting";
  auto started = std::chrono::steady_clock::now();
  lockdown::audio::finish_exam();
  // 1400 ms leaves some slack under the 1.5 s wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  EXPECT_FALSE(done->wait_for(0ms)) << "finish_exam waited for the thread's end";
  EXPECT_EQ(log(), "[audio] filet de mute non terminé à temps — unmute forcé\n");
  fs::remove(hold);  // the thread finishes its muting and ends
  EXPECT_TRUE(done->wait_for(30000ms));
}

// With no entry state finish_exam calls no tool; with Unmuted it unmutes on every call, even
// without a watcher, giving two unmute calls here.
TEST_F(AudioTest, FinishingWithoutWatcher) {
  lockdown::audio::finish_exam();  // before any exam: nothing
  EXPECT_EQ(calls(), "");

  lockdown::audio::testing::set_initial(lockdown::audio::Initial::Unmuted);
  lockdown::audio::finish_exam();
  lockdown::audio::finish_exam();
  EXPECT_EQ(testsupport::count_of(calls(), "set volume output muted false"), 2u);
  EXPECT_EQ(log(), "");
}

}  // namespace
