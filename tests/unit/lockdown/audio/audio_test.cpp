// Audio muting through the fake osascript, which keeps the mute state in a file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lockdown/audio/audio.h"
#include "lockdown/audio/macos.h"
#include "lockdown/mode/mode.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lockdown::mode::Mode;
using lockdown::mode::MODE;

const fs::path kFakeRoot =
    (fs::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root").lexically_normal();

class AudioTest : public ::testing::Test {
 protected:
  // The fake's files are named once for the whole binary, before any thread runs a tool.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vx-audio-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("VX_FAKE_AUDIO_STATE", (dir_ / "muted").c_str(), 1);
    setenv("VX_FAKE_AUDIO_LOG", (dir_ / "calls").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    sys::testing::set_tool_root(kFakeRoot.string());
    fs::remove(state_file());
    fs::remove(fail_flag());
    fs::remove(slow_flag());
    fs::remove(calls_file());
    MODE.store(lockdown::mode::Mode::Setup);
    lockdown::audio::INITIAL.store(lockdown::audio::Initial::NotCaptured);
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    MODE.store(lockdown::mode::Mode::Setup);
    lockdown::audio::finish_exam();
    (void)::testing::internal::GetCapturedStderr();
  }

  static fs::path state_file() { return dir_ / "muted"; }
  static fs::path fail_flag() { return dir_ / "muted.fail"; }
  static fs::path slow_flag() { return dir_ / "muted.slow"; }
  static fs::path calls_file() { return dir_ / "calls"; }
  static void plant(const std::string& content) { std::ofstream(state_file()) << content; }
  static std::string state() { return testsupport::read_file(state_file()); }
  static std::string calls() { return testsupport::read_file(calls_file()); }
  static bool wait_state(const std::string& want, std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return state() == want;
  }
  std::string log() { return testsupport::take_captured_stderr(); }

  static inline fs::path dir_;
};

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
    fs::remove(fail_flag());
    if (c.planted)
      plant(*c.planted);
    else
      std::ofstream(fail_flag()) << "";
    EXPECT_EQ(lockdown::audio::macos::is_muted(), c.muted);
  }
}

TEST_F(AudioTest, ToolErrors) {
  std::ofstream(fail_flag()) << "";
  auto failed = lockdown::audio::macos::osascript("output muted of (get volume settings)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "osascript exit Some(1)");

  sys::testing::set_tool_root((dir_ / "no-tools").string());
  auto absent = lockdown::audio::macos::osascript("output muted of (get volume settings)");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "osascript: No such file or directory (os error 2)");
  EXPECT_EQ(lockdown::audio::macos::is_muted(), std::nullopt);
}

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
  MODE.store(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  EXPECT_EQ(lockdown::audio::INITIAL.load(), lockdown::audio::Initial::Unmuted);
  EXPECT_TRUE(wait_state("true\n"));

  plant("false\n");  // the candidate unmutes
  auto unmuted_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_state("true\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - unmuted_at, 1500ms);

  MODE.store(Mode::PostExam);
  lockdown::audio::finish_exam();
  EXPECT_EQ(state(), "false\n");
  EXPECT_EQ(log(), "");
}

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
    lockdown::audio::INITIAL.store(lockdown::audio::Initial::NotCaptured);
    MODE.store(Mode::Exam);
    ASSERT_TRUE(lockdown::audio::watch_during_exam());
    EXPECT_EQ(lockdown::audio::INITIAL.load(), c.initial);
    EXPECT_TRUE(wait_state("true\n"));
    MODE.store(Mode::PostExam);
    lockdown::audio::finish_exam();
    EXPECT_EQ(state(), c.after);
    EXPECT_EQ(lockdown::audio::INITIAL.load(), c.initial);  // kept after the exam
  }
}

TEST_F(AudioTest, CapturedStateIsKeptUntilResetToZero) {
  plant("false\n");
  lockdown::audio::INITIAL.store(lockdown::audio::Initial::Muted);
  MODE.store(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  EXPECT_EQ(lockdown::audio::INITIAL.load(), lockdown::audio::Initial::Muted);
  EXPECT_EQ(testsupport::count_of(calls(), "output muted of"), 0u);
}

TEST_F(AudioTest, ThreadEndsByItselfWhenTheExamEnds) {
  plant("false\n");
  MODE.store(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  EXPECT_TRUE(wait_state("true\n"));
  MODE.store(Mode::PostExam);
  EXPECT_TRUE(wait_state("false\n"));  // the thread's own unmute at its next pass
}

TEST_F(AudioTest, FinishingStopsEveryWatcher) {
  plant("false\n");
  MODE.store(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  ASSERT_TRUE(lockdown::audio::watch_during_exam());  // replaces the first
  EXPECT_TRUE(wait_state("true\n"));
  lockdown::audio::finish_exam();  // the mode is still exam, as on a panic
  EXPECT_EQ(state(), "false\n");
  fs::remove(calls_file());
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(testsupport::count_of(calls(), "set volume output muted true"), 0u) << calls();
}

TEST_F(AudioTest, ThreadLateToStopIsReportedAndLeftToEnd) {
  std::ofstream(slow_flag()) << "";
  lockdown::audio::INITIAL.store(
      lockdown::audio::Initial::Muted);  // muted at entry: nobody unmutes
  MODE.store(Mode::Exam);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());
  std::this_thread::sleep_for(100ms);  // the thread is inside its first, slow muting
  auto started = std::chrono::steady_clock::now();
  lockdown::audio::finish_exam();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 1900ms);
  EXPECT_EQ(log(), "[audio] filet de mute non terminé à temps — unmute forcé\n");
  std::this_thread::sleep_for(1000ms);  // lets the thread finish its muting and end
}

TEST_F(AudioTest, FinishingWithoutWatcher) {
  lockdown::audio::finish_exam();  // before any exam: nothing
  EXPECT_EQ(calls(), "");

  lockdown::audio::INITIAL.store(lockdown::audio::Initial::Unmuted);
  lockdown::audio::finish_exam();
  lockdown::audio::finish_exam();
  EXPECT_EQ(testsupport::count_of(calls(), "set volume output muted false"), 2u);
  EXPECT_EQ(log(), "");
}

}  // namespace
