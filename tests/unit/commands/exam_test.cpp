// Exam mode and lifecycle on the mock runtime.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "commands/exam.h"
#include "lockdown/audio/audio.h"
#include "lockdown/crash_guard/crash_guard.h"
#include "lockdown/keyboard/keyboard.h"
#include "lockdown/kiosk/kiosk.h"
#include "lockdown/native_heartbeat/native_heartbeat.h"
#include "lockdown/process_scanner/flags.h"
#include "lockdown/updater/updater.h"
#include "lockdown/vm_detect/vm_detect.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "shell/mock/mock.h"
#include "state/health/health.h"
#include "state/mode/mode.h"
#include "state/mode_change/mode_change.h"
#include "state/testing.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace {

namespace fs = std::filesystem;
using shell::WindowEvent;
using shell::WindowEventKind;
using state::mode::Mode;

// Default session id for `Client::enter` and `Client::exit`. Several tests compare it in the
// expected log lines.
constexpr char kId[] = "session-1";
// Only used as the URL of the window the client creates. No test reads it back.
constexpr char kStartUrl[] = "https://exam.corvane.example/";
// Folder of fake tools, resolved from the test data directory. The release-sequence test points
// `sys::tool_root` at it, so that an osascript exists there and its mute state lands in a file
// under the temporary folder.
const fs::path kFakeRoot =
    (fs::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root").lexically_normal();

// One client on the mock runtime: window "main" (or none) with the exam window-event handler,
// and the exam run-event handler on the loop.
struct Client {
  // Shared with the builder, so tests can read the recorded operations, inject failures, pump the
  // UI loop and send window or exit events through the same backend.
  std::shared_ptr<shell::mock::MockBackend> backend = std::make_shared<shell::mock::MockBackend>();
  // Optional because the `App` only exists once `build()` has run inside the constructor;
  // `emplace` moves it in afterwards.
  std::optional<shell::App> app;
  // Taken after `start`; both commands and window lookups go through it.
  shell::AppHandle handle;

  // Without the main window, the single window is labelled "other", so every lookup of "main"
  // fails; the refusal tables rely on this to reach "no_main_window".
  explicit Client(bool with_main_window = true) {
    shell::Builder builder(backend);
    // A failed window creation is turned into the setup's error status instead of continuing
    // without a window.
    builder.setup([with_main_window](shell::AppHandle& a) -> shell::Status {
      shell::WindowConfig config;
      config.label = with_main_window ? "main" : "other";
      config.url = kStartUrl;
      auto w = a.create_window(config);
      if (!w) return std::unexpected(w.error());
      // Every window made here gets the exam window-event handler, so close, resize and focus
      // events reach the exam code.
      w->on_window_event(handle_window_event);
      return {};
    });
    auto built = builder.build();
    app.emplace(std::move(*built));
    // Starting with `handle_run_event` routes both `request_exit` (quit) and `handle.exit(code)`
    // (exit event) to the exam's run-event handler.
    app->start(handle_run_event);
    handle = app->handle();
  }

  // Dereferences the mock window labelled "main"; only meaningful for a client built with the main
  // window.
  shell::mock::MockWindow& main() { return *backend->window("main"); }
  // The token defaults to none, so a plain `enter()` never tries to arm the native heartbeat and
  // logs no heartbeat line.
  shell::Status enter(const std::string& id = kId,
                      std::optional<std::string> token = std::nullopt) {
    return commands::enter_exam_mode(handle, {id, std::move(token)});
  }
  // Exit takes only the id; the tests show it is checked for blankness but never compared with the
  // entered one.
  shell::Status exit(const std::string& id = kId) { return commands::exit_exam_mode(handle, {id}); }
};

// A processor for the virtual-machine check: the hypervisor bit and vendor leaf of `hypervisor`,
// or a plain processor without it.
lockdown::vm_detect::CpuidReader processor(
    std::optional<lockdown::vm_detect::CpuidRegisters> hypervisor = std::nullopt) {
  // The lambda holds its own copy of `hypervisor`, so the reader stays valid after `processor`
  // returns.
  return [hypervisor](uint32_t leaf) -> lockdown::vm_detect::CpuidRegisters {
    // Leaf 0 answers with a fixed nonzero first register and zeros elsewhere, whether or not a
    // hypervisor is given.
    if (leaf == 0) return {0x16};
    // Leaf 1 sets only the top bit of the third register, and only when hypervisor registers were
    // given. A plain processor therefore reads as running on bare hardware.
    if (leaf == 1) return {0, 0, hypervisor ? 0x80000000u : 0u, 0};
    // The hypervisor vendor leaf returns the given registers verbatim; without a hypervisor it
    // falls through to zeros.
    if (leaf == lockdown::vm_detect::HYPERVISOR_LEAF && hypervisor) return *hypervisor;
    return {};
  };
}

// Resets the process-wide state, points the marker and the tools at a fresh folder without
// tools (osascript is then absent), gives the virtual-machine check a plain processor and
// captures standard error.
class ExamTest : public ::testing::Test {
 protected:
  // Runs before each test so that process-wide settings and state left by an earlier test cannot
  // leak in.
  void SetUp() override {
    // `mkdtemp` replaces the six X's in place, which is why the template is a writable array
    // rather than a literal.
    char tmpl[] = "/tmp/vx-exam-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TEST_TMPDIR", "/tmp", 1);  // the stderr capture's own file
    // With `TMPDIR` on the fresh folder, the exam marker and the fake audio state file both land
    // in `dir_`, where `marker()` and the release test look for them.
    setenv("TMPDIR", dir_.c_str(), 1);
    // Tools are looked up under the empty folder, so osascript is missing. Audio capture then
    // reads as Unreadable (marker shows "unknown") and the end-of-exam unmute logs a failure.
    sys::tool_root.set(dir_.string());
    // Heartbeats go to a loopback address, so no beat leaves the machine.
    lockdown::native_heartbeat::server_origin.set("https://127.0.0.1:9");
    // Short periods, so that a beat task a test starts ends within the test (below).
    lockdown::native_heartbeat::timing.set({.setup_step = std::chrono::milliseconds(20),
                                            .setup_limit = std::chrono::seconds(60),
                                            .exam_period = std::chrono::milliseconds(50),
                                            .beat_timeout = std::chrono::seconds(2)});
    // The heartbeat is disarmed before the state reset, so no credentials from an earlier test
    // survive into this one.
    lockdown::native_heartbeat::disarm();
    state::testing::reset();
    // Starting from a forgotten initial state lets tests tell "captured afresh" from "left as
    // set".
    lockdown::audio::forget_initial();
    lockdown::updater::testing::set_update_required(false);
    lockdown::process_scanner::testing::clear_rescan_request();
    platform::testing::reset();
    // Every test starts on a processor without the hypervisor bit; tests that want a guest set
    // their own reader.
    lockdown::vm_detect::cpuid_reader.set(processor());
    ::testing::internal::CaptureStderr();
  }
  // Teardown first clears state and stops audio and heartbeat, then waits for background work, and
  // only then resets the heartbeat timing and origin those tasks read.
  void TearDown() override {
    state::testing::reset();
    lockdown::audio::finish_exam();  // ends an audio thread a test left running
    lockdown::native_heartbeat::disarm();
    // Drops the test's reader so a later test cannot inherit a hypervisor processor.
    lockdown::vm_detect::cpuid_reader.reset();
    // A beat task left running would log into the next test and could still be inside the HTTPS
    // client when the process exits.
    EXPECT_TRUE(testsupport::wait_until([] { return !lockdown::native_heartbeat::loop_running(); },
                                        std::chrono::seconds(20)))
        << "a beat task outlived its test";
    // Nor may a kiosk release tail or a re-emission: run in the next test, they would log into
    // its capture.
    EXPECT_TRUE(tasks_.wait_ended(std::chrono::seconds(30))) << "a task outlived its test";
    lockdown::native_heartbeat::timing.reset();
    lockdown::native_heartbeat::server_origin.reset();
    (void)::testing::internal::GetCapturedStderr();
    // The folder holds the marker and fake audio state; removing it keeps later tests from finding
    // them.
    fs::remove_all(dir_);
  }

  // Everything written to standard error since the last call.
  std::string log() { return testsupport::take_captured_stderr(); }
  // File the entry writes with the process id and the captured audio state, one `key=value` line
  // each. Releases remove it, except where a reason keeps it.
  fs::path marker() const { return dir_ / "corvane-lockdown-exam.marker"; }

  fs::path dir_;
  // Tracks runtime tasks started during the test; teardown waits on it so release tails and
  // re-emissions end inside their own test.
  runtime::testing::TaskWatch tasks_;
};

// ---- Entry refusals ----------------------------------------------------------------------

TEST_F(ExamTest, EntryRefusalsComeInOrderAndUndoNothing) {
  // One refusal per row: inputs (update flag, id, starting mode, window, kiosk failure) and the
  // expected error plus the mode afterwards.
  struct Case {
    const char* name;
    bool update_required;
    std::string id;
    Mode mode;
    bool main_window;
    bool kiosk_fails;
    std::string error;
    Mode mode_after;
  };
  // The order of checks shows in the rows. The first row has a blank id and Exam mode, yet
  // "update_required" wins. The second, with a blank id during an exam, returns
  // "session_id_required" before "already_in_exam". From PostExam, a refusal after the mode check
  // leaves the mode at Setup.
  const std::vector<Case> cases = {
      {"update flag beats everything", true, " ", Mode::Exam, true, false, "update_required",
       Mode::Exam},
      {"blank id beats the mode", false, " \t ", Mode::Exam, true, false, "session_id_required",
       Mode::Exam},
      {"empty id", false, "", Mode::Setup, true, false, "session_id_required", Mode::Setup},
      {"unicode blanks", false, "\u00a0\u3000\u2003", Mode::Setup, true, false,
       "session_id_required", Mode::Setup},
      {"during an exam", false, kId, Mode::Exam, true, false, "already_in_exam", Mode::Exam},
      {"no window, from post-exam", false, kId, Mode::PostExam, false, false, "no_main_window",
       Mode::Setup},
      {"kiosk step fails", false, kId, Mode::PostExam, true, true, "fullscreen refused",
       Mode::Setup},
  };
  // Each row gets its own client, so an injected backend failure or a missing window cannot carry
  // over to the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.main_window);
    // Makes the fullscreen step of the kiosk lockdown fail with this exact text, which the entry
    // returns as its error.
    if (c.kiosk_fails) client.backend->fail("set_fullscreen", "fullscreen refused");
    lockdown::updater::testing::set_update_required(c.update_required);
    state::testing::set_mode(c.mode);
    // Set to Muted before the call so the test can see whether the entry reached the point where
    // the audio state is forgotten.
    lockdown::audio::testing::set_initial(lockdown::audio::Initial::Muted);

    // A token is passed in every row, so a refusal also proves no heartbeat was armed before it.
    auto result = client.enter(c.id, "token");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(state::mode::current(), c.mode_after);
    // No row reaches the keyboard monitor, the health hook, the marker or the process rescan
    // request.
    EXPECT_EQ(platform::testing::monitor_count(), 0u);
    EXPECT_EQ(state::health::hook(), state::health::Hook::NotSet);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(lockdown::process_scanner::testing::rescan_requested());
    // The audio state is forgotten only once the early refusals are passed.
    bool reached_step_six = c.error == "no_main_window" || c.kiosk_fails;
    EXPECT_EQ(lockdown::audio::initial(), reached_step_six ? lockdown::audio::Initial::NotCaptured
                                                           : lockdown::audio::Initial::Muted);
    EXPECT_EQ(log(), "");  // no refusal is logged
  }
}

// The kiosk steps run in sequence and stop at the first failure. Here the decoration, resize and
// fullscreen steps have already applied, the always-on-top step fails, and the escape filter is
// never evaluated. The mode never left Setup, so exit refuses.
TEST_F(ExamTest, FailedKioskStepLeavesWhatItDidAndExitThenRefuses) {
  Client client;
  client.backend->fail("set_always_on_top", "level refused");
  auto result = client.enter();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "level refused");
  auto state = client.main().state();
  EXPECT_FALSE(state.decorated);
  EXPECT_FALSE(state.resizable);
  EXPECT_TRUE(state.fullscreen);
  EXPECT_FALSE(state.always_on_top);
  EXPECT_TRUE(client.main().evaluated().empty());
  EXPECT_EQ(state::mode::current(), Mode::Setup);
  auto exited = client.exit();
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "not_in_exam");
}

// The mode moves between the entry's first test and its compare-and-swap: standard error is a
// full pipe, so the entry blocks on the monitor's refusal line until the mode has been changed.
TEST_F(ExamTest, ModeChangedDuringEntryKeepsTheLockdownAndStartsNothing) {
  // Monitors are refused so that the entry writes a critical line to standard error, the write
  // this test blocks on.
  Client client;
  (void)log();
  ::testing::internal::GetCapturedStderr();
  platform::refuse_monitors.set(true);

  // Keeps the real standard error to restore after the entry.
  int saved = dup(2);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // From here every write to standard error goes into the pipe; the extra write end is closed so
  // fd 2 holds the only one.
  dup2(pipe_fds[1], 2);
  close(pipe_fds[1]);
  // Non-blocking only while filling, so the loop below stops when the pipe is full instead of
  // hanging.
  fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK);
  // Writes single bytes until the kernel refuses one; the pipe is then full.
  while (write(2, "x", 1) == 1) {
  }
  // Blocking again, so the entry's refusal line waits until the changer thread starts draining.
  fcntl(2, F_SETFL, fcntl(2, F_GETFL) & ~O_NONBLOCK);

  std::string drained;
  // After 100 ms, the entry should be stuck on its write. The thread then changes the mode and
  // drains the pipe. The read loop only sees end-of-file once fd 2 is restored, the last write
  // end.
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A mode value outside the named modes; the entry's compare-and-swap then fails with it.
    state::testing::set_mode(Mode{7});
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) drained.append(buf, n);
  });
  // Blocks until the changer drains the pipe, then meets the changed mode.
  auto result = client.enter();
  // Restoring fd 2 closes the pipe's last write end, which ends the changer's read loop.
  dup2(saved, 2);
  close(saved);
  changer.join();
  close(pipe_fds[0]);
  ::testing::internal::CaptureStderr();

  ASSERT_FALSE(result);
  // The error carries the numeric mode found, here 7.
  EXPECT_EQ(result.error(), "unexpected_mode:7");
  EXPECT_NE(drained.find("[lockdown] CRITIQUE: addLocalMonitorForEventsMatchingMask"),
            std::string::npos);
  // The lockdown done before the failed swap stays: fullscreen, on top, exam presentation options
  // and the one escape-filter script.
  auto state = client.main().state();
  EXPECT_TRUE(state.fullscreen);
  EXPECT_TRUE(state.always_on_top);
  EXPECT_EQ(platform::presentation_options(), lockdown::kiosk::EXAM_PRESENTATION_OPTIONS);
  EXPECT_EQ(client.main().evaluated().size(), 1u);
  EXPECT_EQ(state::health::hook(), state::health::Hook::Failed);
  EXPECT_EQ(lockdown::audio::initial(),
            lockdown::audio::Initial::NotCaptured);  // the audio watcher did not start
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(lockdown::process_scanner::testing::rescan_requested());
  // The success line is never written, so the mode change is the only thing that stopped the
  // entry.
  EXPECT_EQ(drained.find("mode EXAM activé"), std::string::npos);
}

// ---- Entry ---------------------------------------------------------------------------------

TEST_F(ExamTest, EntryLocksDownAndStartsTheExamFeatures) {
  Client client;
  // Leading and trailing spaces do not make the id blank; it is kept as given.
  auto result = client.enter(" session 1 ");
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(state::mode::current(), Mode::Exam);
  auto state = client.main().state();
  EXPECT_TRUE(state.fullscreen);
  EXPECT_TRUE(state.always_on_top);
  EXPECT_FALSE(state.decorated);
  EXPECT_EQ(platform::presentation_options(), lockdown::kiosk::EXAM_PRESENTATION_OPTIONS);
  ASSERT_EQ(client.main().evaluated().size(), 1u);
  EXPECT_EQ(client.main().evaluated()[0], lockdown::keyboard::ESCAPE_FILTER_SCRIPT);
  EXPECT_EQ(platform::testing::monitor_count(), 1u);
  EXPECT_EQ(state::health::hook(), state::health::Hook::Installed);
  EXPECT_EQ(lockdown::audio::initial(),
            lockdown::audio::Initial::Unreadable);  // osascript is absent here
  // The marker holds the current process id and the captured audio state; with osascript absent
  // that state is written as "unknown".
  EXPECT_EQ(testsupport::read_file(marker()),
            "pid=" + std::to_string(getpid()) + "\naudio_initial=unknown\n");
  EXPECT_TRUE(lockdown::process_scanner::testing::rescan_requested());
  // No token: no heartbeat line; the id is logged as received.
  EXPECT_EQ(log(), "[lockdown] mode EXAM activé pour session  session 1 \n");
}

// Session ids come from the page: in the log lines their control characters are escaped, so that
// an id can neither end its line nor forge another; ordinary ids print as they are.
TEST_F(ExamTest, SessionIdsCannotForgeLogLines) {
  struct Case {
    std::string id, logged;
  };
  const std::vector<Case> cases = {
      {"0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"},
      {"s1\n[lockdown] mode POST_EXAM activé pour session s1",
       "s1\\n[lockdown] mode POST_EXAM activé pour session s1"},
      {"s2\r\x1b[1A\t", "s2\\r\\u{1b}[1A\\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    Client client;
    ASSERT_TRUE(client.enter(c.id));
    ASSERT_TRUE(client.exit(c.id));
    const std::string text = log();
    std::vector<std::string> mode_lines;
    std::istringstream lines(text);
    // Only lines starting with the mode prefix are kept. An unescaped newline in an id would split
    // a line or add a forged one, and the comparison below would fail.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("[lockdown] mode ")) mode_lines.push_back(line);
    EXPECT_EQ(mode_lines, (std::vector<std::string>{
                              "[lockdown] mode EXAM activé pour session " + c.logged,
                              "[lockdown] mode POST_EXAM activé pour session " + c.logged,
                          }))
        << text;
  }
}

TEST_F(ExamTest, RefusedHeartbeatIsLoggedAndTheEntryGoesOn) {
  Client client;
  // An empty token makes heartbeat arming fail; the entry logs the reason and still switches to
  // Exam.
  ASSERT_TRUE(client.enter(kId, ""));
  EXPECT_EQ(state::mode::current(), Mode::Exam);
  std::string text = log();
  EXPECT_NE(text.find("[lockdown] battement natif non armé: invalid_session_id\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[lockdown] mode EXAM activé pour session session-1\n"), std::string::npos);
}

// A refused keyboard monitor is recorded as a failed health hook and logged once, but does not
// stop the entry.
TEST_F(ExamTest, RefusedMonitorIsRecordedAndTheExamStillStarts) {
  Client client;
  platform::refuse_monitors.set(true);
  ASSERT_TRUE(client.enter());
  EXPECT_EQ(state::mode::current(), Mode::Exam);
  EXPECT_EQ(state::health::hook(), state::health::Hook::Failed);
  EXPECT_EQ(testsupport::count_of(
                log(),
                "[lockdown] CRITIQUE: addLocalMonitorForEventsMatchingMask a renvoyé None — "
                "interception clavier native désactivée. Seul le filet JS est actif.\n"),
            1u);
}

TEST_F(ExamTest, ReentryFromPostExamStartsAFreshExam) {
  Client client;
  const std::string id_a = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const std::string id_b = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
  // A 32-character token, the same length the release test's credentials use.
  const std::string token(32, 'T');

  ASSERT_TRUE(client.enter(id_a));
  // Exit succeeds with a different id, so the marker is removed and the mode moves to PostExam
  // regardless of which session is named.
  ASSERT_TRUE(client.exit("another id"));  // the id is not compared
  EXPECT_EQ(state::mode::current(), Mode::PostExam);
  EXPECT_FALSE(fs::exists(marker()));

  // Same session: its stored heartbeat stays.
  ASSERT_TRUE(lockdown::native_heartbeat::arm(id_a, token));
  // Marks the audio state so the re-entry must overwrite it with a fresh capture (Unreadable
  // here).
  lockdown::audio::testing::set_initial(lockdown::audio::Initial::Muted);
  ASSERT_TRUE(client.enter(id_a));
  EXPECT_EQ(lockdown::audio::initial(),
            lockdown::audio::Initial::Unreadable);  // captured afresh
  // The monitor count is not reset between entries of one test: one monitor per successful entry,
  // so 2 now and 3 after the third entry.
  EXPECT_EQ(platform::testing::monitor_count(), 2u);
  ASSERT_TRUE(lockdown::native_heartbeat::credentials());
  ASSERT_TRUE(client.exit());

  // Another session: the stored heartbeat is dropped.
  ASSERT_TRUE(lockdown::native_heartbeat::arm(id_a, token));
  ASSERT_TRUE(client.enter(id_b));
  // Entering under a different id than the armed one drops the stored credentials.
  EXPECT_FALSE(lockdown::native_heartbeat::credentials());
  EXPECT_EQ(platform::testing::monitor_count(), 3u);
}

// ---- Exit ----------------------------------------------------------------------------------

TEST_F(ExamTest, ExitByMode) {
  // Rows for exit: the starting mode, the id, whether "main" exists, and the expected error and
  // mode.
  struct Case {
    Mode mode;
    std::string id;
    bool main_window;
    std::optional<std::string> error;
    Mode mode_after;
  };
  // A blank id is refused even in PostExam, so the id check comes before the post-exam no-op. An
  // exit from PostExam with a valid id succeeds and does nothing. A missing window during an exam
  // refuses and keeps Exam.
  const std::vector<Case> cases = {
      {Mode::Setup, kId, true, "not_in_exam", Mode::Setup},
      {Mode::PostExam, kId, true, std::nullopt, Mode::PostExam},
      {Mode::Exam, " \t", true, "session_id_required", Mode::Exam},
      {Mode::PostExam, "", true, "session_id_required", Mode::PostExam},
      {Mode::Exam, kId, false, "no_main_window", Mode::Exam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(state::mode::wire_value(c.mode)) + " '" + c.id + "'");
    Client client(c.main_window);
    state::testing::set_mode(c.mode);
    auto result = client.exit(c.id);
    EXPECT_EQ(result.has_value(), !c.error);
    if (c.error && !result) {
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(state::mode::current(), c.mode_after);
    // No row touches the window or logs anything, successful no-op included.
    EXPECT_TRUE(client.backend->operations().empty());
    EXPECT_EQ(log(), "");
  }
}

TEST_F(ExamTest, ExitReleasesEverythingInOrder) {
  Client client;
  ASSERT_TRUE(client.enter());
  // Drops the entry's operations so only the release's own show up.
  client.backend->clear_operations();
  (void)log();

  ASSERT_TRUE(client.exit("other-session"));
  EXPECT_EQ(state::mode::current(), Mode::PostExam);
  EXPECT_EQ(platform::presentation_options(), 0u);
  auto ops = client.backend->operations();
  // Always-on-top is turned off before fullscreen; the rest of the release follows these two
  // operations.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "main: set_always_on_top(false)");
  EXPECT_EQ(ops[1], "main: set_fullscreen(false)");
  EXPECT_FALSE(fs::exists(marker()));
  std::string text = log();
  // osascript is absent: the end of the exam tries to unmute (INITIAL 3) and says it failed.
  EXPECT_NE(text.find("[audio] restauration du mute (false) échouée: osascript: "),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("[lockdown] mode POST_EXAM activé pour session other-session\n"))
      << text;
  // A second exit from PostExam succeeds without releasing again, so it logs nothing.
  EXPECT_TRUE(client.exit());  // already post-exam: nothing more
  EXPECT_EQ(log(), "");
}

// The window shape of an ended exam comes back 750 ms after its exit; an exam entered before then
// keeps its kiosk shape.
TEST_F(ExamTest, ReentryBeforeTheReleaseTailKeepsTheNewExamLockedDown) {
  Client client;
  ASSERT_TRUE(client.enter());
  ASSERT_TRUE(client.exit());
  ASSERT_TRUE(client.enter());
  // Only operations issued after the second entry count; any within the wait would come from the
  // first exam's delayed release.
  client.backend->clear_operations();
  // Pumps for 2 s, past the 750 ms tail, and expects no window operation at all.
  EXPECT_FALSE(client.backend->pump_until([&] { return !client.backend->operations().empty(); },
                                          std::chrono::seconds(2)))
      << "the first exam's release tail reshaped the second exam's window";
  auto state = client.main().state();
  EXPECT_FALSE(state.decorated);
  EXPECT_FALSE(state.resizable);
  EXPECT_TRUE(state.fullscreen);
  EXPECT_TRUE(state.always_on_top);
  EXPECT_EQ(state::mode::current(), Mode::Exam);
}

TEST_F(ExamTest, ExitExamTransition) {
  struct Case {
    Mode found;
    std::optional<std::string> error;
  };
  // Only Exam moves to PostExam. Setup, PostExam and an unnamed value each return their own error
  // and leave the mode as found.
  for (const auto& c : std::vector<Case>{{Mode::Exam, std::nullopt},
                                         {Mode::Setup, "not_in_exam"},
                                         {Mode::PostExam, "already_post_exam"},
                                         {Mode{9}, "unexpected_mode:9"}}) {
    state::testing::set_mode(c.found);
    auto result = state::mode_change::exit_exam();
    // The wire value identifies the row when an expectation fails.
    EXPECT_EQ(result.has_value(), !c.error) << int(state::mode::wire_value(c.found));
    if (c.error && !result) {
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(state::mode::current(), c.found == Mode::Exam ? Mode::PostExam : c.found);
  }
  EXPECT_EQ(state::mode::wire_name(Mode::Setup), "setup");
  EXPECT_EQ(state::mode::wire_name(Mode::Exam), "exam");
  EXPECT_EQ(state::mode::wire_name(Mode::PostExam), "post_exam");
}

// ---- The release sequence ------------------------------------------------------------------

// Every reason on the same exam: window "main" in its kiosk shape, the heartbeat's credentials,
// the marker, the output muted by the exam (fake osascript) after an entry that found it unmuted.
TEST_F(ExamTest, ReleaseTakesTheStepsOfItsReasonInOrder) {
  using commands::ReleaseReason;
  using S = commands::ReleaseStep;
  // Each row gives a reason, whether a window is passed, the unmute flag for crash recovery, the
  // expected step order, and what stays afterwards.
  struct Case {
    const char* name;
    ReleaseReason reason;
    bool with_window;
    bool unmute_after_crash;
    std::vector<S> steps;
    Mode mode_after;
    bool window_released, credentials_kept, marker_kept;
    std::string sound_after;  // the fake output's mute state
  };
  // Exit command and quit leave the exam mode and release the kiosk, and quit first sends a final
  // beat. Exit event and panic only restore the presentation and keep Exam; panic also keeps the
  // credentials and marker. Boot recovery unmutes only when asked and keeps the credentials.
  const std::vector<Case> cases = {
      {"exit command",
       ReleaseReason::ExitCommand,
       true,
       true,
       {S::LeaveExamMode, S::ReleaseKiosk, S::FinishAudio, S::DisarmHeartbeat, S::RemoveMarker},
       Mode::PostExam,
       true,
       false,
       false,
       "false\n"},
      {"quit",
       ReleaseReason::Quit,
       true,
       true,
       {S::FinalBeat, S::LeaveExamMode, S::ReleaseKiosk, S::FinishAudio, S::DisarmHeartbeat,
        S::RemoveMarker},
       Mode::PostExam,
       true,
       false,
       false,
       "false\n"},
      {"quit without window",
       ReleaseReason::Quit,
       false,
       true,
       {S::FinalBeat, S::LeaveExamMode, S::ReleaseKiosk, S::FinishAudio, S::DisarmHeartbeat,
        S::RemoveMarker},
       Mode::PostExam,
       false,
       false,
       false,
       "false\n"},
      {"exit event",
       ReleaseReason::ExitEvent,
       true,
       true,
       {S::RestorePresentation, S::FinishAudio, S::DisarmHeartbeat, S::RemoveMarker},
       Mode::Exam,
       false,
       false,
       false,
       "false\n"},
      {"panic",
       ReleaseReason::Panic,
       true,
       true,
       {S::RestorePresentation, S::FinishAudio},
       Mode::Exam,
       false,
       true,
       true,
       "false\n"},
      {"boot recovery",
       ReleaseReason::BootRecovery,
       false,
       true,
       {S::RestorePresentation, S::UnmuteAfterCrash, S::RemoveMarker},
       Mode::Exam,
       false,
       true,
       false,
       "false\n"},
      {"boot recovery, muted before the exam",
       ReleaseReason::BootRecovery,
       false,
       false,
       {S::RestorePresentation, S::UnmuteAfterCrash, S::RemoveMarker},
       Mode::Exam,
       false,
       true,
       false,
       "true\n"},
  };
  // Uses the fake tools, so audio steps change the state file read below instead of failing.
  sys::tool_root.set(kFakeRoot.string());
  // The fake output's mute state: "true\n" means muted.
  const fs::path sound = dir_ / "vx-fake-audio.state";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    shell::Window main_window = *client.handle.get_window("main");
    // Locks the window down directly, without the entry command, so each release starts from the
    // same kiosk state.
    ASSERT_TRUE(lockdown::kiosk::apply_exam_lockdown(main_window));
    state::testing::set_mode(Mode::Exam);
    // Credentials are set directly: a 36-character id and a 32-character token.
    lockdown::native_heartbeat::testing::set_credentials(
        lockdown::native_heartbeat::Credentials{std::string(36, 'a'), std::string(32, 'T')});
    // An entry that found sound unmuted; finishing the exam then writes "false\n" back.
    lockdown::audio::testing::set_initial(lockdown::audio::Initial::Unmuted);
    // Arming the crash guard writes the marker that the release may remove.
    lockdown::crash_guard::arm();
    // The exam's own mute, which the release should undo or leave.
    std::ofstream(sound) << "true\n";
    client.backend->clear_operations();
    (void)log();

    std::vector<S> taken;
    // Records each release step as it is taken, in order.
    commands::release_observer.set([&](S step) { taken.push_back(step); });
    std::optional<shell::Window> window;
    if (c.with_window) window = main_window;
    auto released = commands::release_exam(c.reason, window, c.unmute_after_crash);
    // Reset before any ASSERT can return early, because the observer refers to the local `taken`
    // vector.
    commands::release_observer.reset();

    ASSERT_TRUE(released) << released.error();
    EXPECT_EQ(taken, c.steps);
    EXPECT_EQ(state::mode::current(), c.mode_after);
    // Every reason clears the presentation options.
    EXPECT_EQ(platform::presentation_options(), 0u);
    auto ops = client.backend->operations();
    // A released window always starts with always-on-top off; without a window release no
    // operation is issued at all.
    EXPECT_EQ(!ops.empty() && ops[0] == "main: set_always_on_top(false)", c.window_released);
    if (!c.window_released) {
      EXPECT_TRUE(ops.empty());
    }
    EXPECT_EQ(lockdown::native_heartbeat::credentials().has_value(), c.credentials_kept);
    EXPECT_EQ(fs::exists(marker()), c.marker_kept);
    EXPECT_EQ(testsupport::read_file(sound), c.sound_after);
    // Only a quit sends the final beat and logs it.
    EXPECT_EQ(log().find("[native-heartbeat] battement de sortie") != std::string::npos,
              c.reason == ReleaseReason::Quit);
    // Some rows keep credentials; disarming keeps them out of the next row.
    lockdown::native_heartbeat::disarm();
  }
}

// The mode was never set to Exam, so leaving it fails. The release stops right there and leaves
// the kiosk, the presentation options and the marker as they were.
TEST_F(ExamTest, ExitCommandReleaseStopsWhenTheModeRefusesToLeave) {
  Client client;
  shell::Window main_window = *client.handle.get_window("main");
  ASSERT_TRUE(lockdown::kiosk::apply_exam_lockdown(main_window));
  lockdown::crash_guard::arm();
  client.backend->clear_operations();
  std::vector<commands::ReleaseStep> taken;
  commands::release_observer.set([&](commands::ReleaseStep step) { taken.push_back(step); });
  auto released = commands::release_exam(commands::ReleaseReason::ExitCommand, main_window);
  commands::release_observer.reset();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error(), "not_in_exam");
  EXPECT_EQ(taken, std::vector{commands::ReleaseStep::LeaveExamMode});
  EXPECT_TRUE(client.backend->operations().empty());
  EXPECT_EQ(platform::presentation_options(), lockdown::kiosk::EXAM_PRESENTATION_OPTIONS);
  EXPECT_TRUE(fs::exists(marker()));
}

// ---- Run events ----------------------------------------------------------------------------

TEST_F(ExamTest, QuitDuringExamReleasesAndTheExitEventThenDoesNothing) {
  Client client;
  ASSERT_TRUE(client.enter());
  client.backend->clear_operations();
  (void)log();

  // A quit request during an exam runs the full release before the application exits.
  client.backend->request_exit();
  // A quit code of 0 means the quit went through.
  EXPECT_EQ(client.backend->quit_code(), 0);  // the exit is not prevented
  EXPECT_EQ(state::mode::current(), Mode::PostExam);
  EXPECT_EQ(platform::presentation_options(), 0u);
  auto ops = client.backend->operations();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "main: set_always_on_top(false)");
  EXPECT_EQ(ops[1], "main: set_fullscreen(false)");
  EXPECT_FALSE(fs::exists(marker()));
  std::string text = log();
  EXPECT_TRUE(
      text.starts_with("[lockdown] Cmd+Q en mode EXAM — relâche kiosk et autorise la sortie\n"))
      << text;
  // The following exit event finds PostExam and does nothing, so its own line is absent.
  EXPECT_EQ(text.find("en mode EXAM — relâche options OS"), std::string::npos);
}

// Without a main window, a quit still leaves Exam, clears the presentation options and removes the
// marker, but issues no window operation.
TEST_F(ExamTest, QuitWithoutMainWindowResetsThePresentationOnly) {
  Client client(false);
  state::testing::set_mode(Mode::Exam);
  platform::set_presentation_options(lockdown::kiosk::EXAM_PRESENTATION_OPTIONS);
  std::ofstream(marker()) << "pid=1\n";
  client.backend->request_exit();
  EXPECT_EQ(state::mode::current(), Mode::PostExam);
  EXPECT_EQ(platform::presentation_options(), 0u);
  EXPECT_TRUE(client.backend->operations().empty());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ExamTest, ExitEventDuringExamReleasesTheSystemAndKeepsTheMode) {
  Client client;
  ASSERT_TRUE(client.enter());
  client.backend->clear_operations();
  (void)log();

  // An exit event alone releases the system state only; the mode stays Exam and the window is
  // untouched.
  client.handle.exit(3);
  EXPECT_EQ(state::mode::current(), Mode::Exam);
  EXPECT_EQ(platform::presentation_options(), 0u);
  EXPECT_TRUE(client.backend->operations().empty());  // no window release
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(log().starts_with("[lockdown] Exit en mode EXAM — relâche options OS\n"));
}

// Outside an exam a quit changes nothing: options, marker and mode stay, and nothing is logged.
TEST_F(ExamTest, RunEventsOutsideExamDoNothing) {
  for (Mode mode : {Mode::Setup, Mode::PostExam}) {
    Client client;
    state::testing::set_mode(mode);
    platform::set_presentation_options(lockdown::kiosk::EXAM_PRESENTATION_OPTIONS);
    std::ofstream(marker()) << "pid=1\n";
    client.backend->request_exit();
    EXPECT_EQ(state::mode::current(), mode);
    EXPECT_EQ(platform::presentation_options(), lockdown::kiosk::EXAM_PRESENTATION_OPTIONS);
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(log(), "");
  }
}

// ---- Window events -------------------------------------------------------------------------

TEST_F(ExamTest, CloseIsRefusedOnlyDuringExam) {
  Client client;
  for (Mode mode : {Mode::Setup, Mode::PostExam}) {
    state::testing::set_mode(mode);
    // False means the close is not prevented outside an exam.
    EXPECT_FALSE(client.backend->window_event("main", {WindowEventKind::CloseRequested}));
  }
  EXPECT_EQ(log(), "");
  state::testing::set_mode(Mode::Exam);
  // During an exam each close request is prevented and logged, once per attempt.
  EXPECT_TRUE(client.backend->window_event("main", {WindowEventKind::CloseRequested}));
  EXPECT_TRUE(client.backend->window_event("main", {WindowEventKind::CloseRequested}));
  EXPECT_EQ(log(),
            "[lockdown] fermeture de fenêtre bloquée (mode EXAM)\n"
            "[lockdown] fermeture de fenêtre bloquée (mode EXAM)\n");
}

TEST_F(ExamTest, FullscreenIsReassertedOnResizeAndFocus) {
  struct Case {
    const char* name;
    Mode mode;
    WindowEventKind kind;
    bool fullscreen;
    std::string failing_op;
    std::vector<std::string> ops;
  };
  // The full reassertion: query the state, then fullscreen, on top and focus, in this order.
  const std::vector<std::string> reassert = {"main: state_impl()", "main: set_fullscreen(true)",
                                             "main: set_always_on_top(true)", "main: set_focus()"};
  // Still in fullscreen only the query runs. A failed query stops everything. A failed setter does
  // not stop the others. Focus loss, moves and any mode other than Exam issue no operation, not
  // even the query.
  const std::vector<Case> cases = {
      {"resize, left fullscreen", Mode::Exam, WindowEventKind::Resized, false, "", reassert},
      {"focus, left fullscreen", Mode::Exam, WindowEventKind::Focused, false, "", reassert},
      {"resize, still fullscreen",
       Mode::Exam,
       WindowEventKind::Resized,
       true,
       "",
       {"main: state_impl()"}},
      {"query fails",
       Mode::Exam,
       WindowEventKind::Focused,
       false,
       "state_impl",
       {"main: state_impl() failed"}},
      {"a setter fails, the others still run",
       Mode::Exam,
       WindowEventKind::Focused,
       false,
       "set_fullscreen",
       {"main: state_impl()", "main: set_fullscreen(true) failed", "main: set_always_on_top(true)",
        "main: set_focus()"}},
      {"focus lost", Mode::Exam, WindowEventKind::Unfocused, false, "", {}},
      {"moved", Mode::Exam, WindowEventKind::Moved, false, "", {}},
      {"outside exam", Mode::Setup, WindowEventKind::Focused, false, "", {}},
      {"after exam", Mode::PostExam, WindowEventKind::Resized, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    // Puts the window into fullscreen before the operations are cleared, so the event sees an
    // already-fullscreen window.
    if (c.fullscreen) {
      ASSERT_TRUE(client.handle.get_window("main")->set_fullscreen(true));
    }
    client.backend->clear_operations();
    // Injected after clearing so the failure applies to the event's own operation.
    if (!c.failing_op.empty()) client.backend->fail(c.failing_op, "refused");
    state::testing::set_mode(c.mode);
    // No window event in this table is prevented, and none of the failures is logged.
    EXPECT_FALSE(client.backend->window_event("main", {c.kind}));
    EXPECT_EQ(client.backend->operations(), c.ops);
    EXPECT_EQ(log(), "");
  }
}

// ---- Environment re-emission -------------------------------------------------------------

// Whether a "reemit-environment" worker is alive (the kernel keeps 15 characters of its name).
bool reemit_worker_alive() {
  // Scans every thread of this process. The 14-character prefix matches the truncated
  // "reemit-environment" thread name.
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (testsupport::read_file(task.path() / "comm").starts_with("reemit-environ")) return true;
  return false;
}

// Pumps the client's UI thread until no worker is left, then once more for the events the last
// one posted; false after `timeout`.
bool wait_for_reemit_workers(Client& client,
                             std::chrono::seconds timeout = std::chrono::seconds(20)) {
  // The UI thread is pumped while waiting, so workers can deliver what they post. The extra pump
  // after the last worker ends delivers its final events.
  if (!client.backend->pump_until([] { return !reemit_worker_alive(); }, timeout)) return false;
  client.backend->pump();
  return true;
}

// Holds the "reemit-environment" worker at its delay (its first sleep; later ones, the tool
// runner's, sleep) until released, and tells the delay it asked for: what happens before the
// delay's end is then what the test does meanwhile.
class HeldDelay {
 public:
  // The first sleep of a "reemit-environment" worker records its duration, wakes `reached` and
  // waits for `release`. Every later sleep, once a duration is recorded, really sleeps. The hook
  // holds its own reference to the state.
  HeldDelay() {
    runtime::sleep_hold.set({"reemit-environment", [state = state_](runtime::Duration d) {
                               std::unique_lock lock(state->mutex);
                               if (state->asked) {
                                 lock.unlock();
                                 std::this_thread::sleep_for(d);
                                 return;
                               }
                               state->asked = d;
                               state->changed.notify_all();
                               state->changed.wait(lock, [&] { return state->released; });
                             }});
  }
  // Releasing before removing the hook keeps a held worker from waiting forever when the test ends
  // early.
  ~HeldDelay() {
    release();
    runtime::sleep_hold.reset();
  }
  // The delay a worker asked for once one is held; none after `timeout`.
  std::optional<runtime::Duration> reached(
      std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // Waits up to `timeout`; an empty result means no worker reached its delay.
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->asked.has_value(); });
    return state_->asked;
  }
  // There is no reset: once released, the holder stays released.
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    // Set once, by the first sleep; its presence also switches later sleeps to plain sleeping.
    std::optional<runtime::Duration> asked;
    bool released = false;
  };
  // Shared with the hook lambda, so the state outlives whichever side ends first.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

void listen_environment_events(Client& client) {
  // Registers handler 1 on the page for both environment events, so the mock records their
  // deliveries.
  for (const char* event : {"lockdown://vm-detected", "lockdown://multi-screen-detected"}) {
    auto listening = client.backend->call("main", "vx.event.listen",
                                          shell::Json{{"event", event}, {"handler", 1u}});
    ASSERT_TRUE(listening) << listening.error();
  }
}

// The events the page got: {"event": name, "payload": payload} each.
std::vector<shell::Json> environment_events(Client& client) {
  // Keeps only the name and payload of each delivery, so comparisons ignore other fields.
  std::vector<shell::Json> events;
  for (const auto& e : client.main().delivered())
    events.push_back({{"event", e["event"]}, {"payload", e["payload"]}});
  return events;
}

TEST_F(ExamTest, ReemissionChecksTheMachineThenTheScreensThreeSecondsAfterEntry) {
  using lockdown::vm_detect::CpuidRegisters;
  // Vendor registers for a VMware guest, as named here; passed to `processor` as the hypervisor
  // leaf.
  const CpuidRegisters vmware{0x40000010, 0x61774d56, 0x4d566572, 0x65726177};
  const CpuidRegisters hyperv{0x40000006, 0x7263694d, 0x666f736f, 0x76482074};
  const shell::Json two_screens = {{"event", "lockdown://multi-screen-detected"},
                                   {"payload", {{"count", 2}, {"is_multi", true}}}};
  const shell::Json vmware_guest = {
      {"event", "lockdown://vm-detected"},
      {"payload",
       {{"is_vm", true},
        {"strong", true},
        {"signals", {"cpuid:hypervisor:vmware", "cpu:hypervisor_flag"}}}}};
  const std::string vmware_line =
      "[lockdown] VM détectée: [\"cpuid:hypervisor:vmware\", \"cpu:hypervisor_flag\"] "
      "(fort: true)\n";
  // Rows: the number of screens (or no list), the hypervisor registers, the expected events in
  // order, the displays recorded and the expected VM log line.
  struct Case {
    const char* name;
    std::optional<size_t> screens;  // none: no screen list
    std::optional<CpuidRegisters> hypervisor;
    std::vector<shell::Json> events;
    uint64_t displays;
    std::string vm_line;
  };
  // Two screens emit only the multi-screen event. One screen in a VM emits only the VM event. Both
  // conditions emit the VM event first. Without a screen list, the displays become unknown and the
  // Hyper-V registers emit nothing.
  const Case cases[] = {
      {"two screens", 2, std::nullopt, {two_screens}, 2, ""},
      {"one screen in a virtual machine", 1, vmware, {vmware_guest}, 1, vmware_line},
      {"two screens in a virtual machine", 2, vmware, {vmware_guest, two_screens}, 2, vmware_line},
      {"no screen list, hyper-v guest",
       std::nullopt,
       hyperv,
       {},
       state::health::DISPLAYS_UNKNOWN,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    // Lets any worker already running finish before listening, so it cannot deliver into this row.
    ASSERT_TRUE(wait_for_reemit_workers(client));
    listen_environment_events(client);
    // Records 5 displays so the test can see whether the check ran: unchanged before the delay,
    // overwritten after.
    state::health::record_displays(5);
    if (c.screens)
      platform::set_screen_source([n = *c.screens] { return std::vector<platform::Screen>(n); });
    else
      platform::set_screen_source(nullptr);
    lockdown::vm_detect::cpuid_reader.set(processor(c.hypervisor));
    (void)log();

    // Holds the entry's re-emission worker at its first sleep.
    HeldDelay delay;
    ASSERT_TRUE(client.enter());
    // Nothing before the delay ...
    ASSERT_EQ(delay.reached(), runtime::Duration(commands::REEMIT_DELAY));
    // Pumps so that anything already posted would be delivered before checking that nothing was.
    client.backend->pump();
    EXPECT_EQ(state::health::displays(), 5u);
    EXPECT_TRUE(environment_events(client).empty());
    // ... then one pass.
    delay.release();
    ASSERT_TRUE(wait_for_reemit_workers(client));
    EXPECT_EQ(environment_events(client), c.events);
    EXPECT_EQ(state::health::displays(), c.displays);
    std::string text = log();
    EXPECT_EQ(testsupport::count_of(text, "VM détectée"), c.vm_line.empty() ? 0u : 1u) << text;
    if (!c.vm_line.empty()) {
      EXPECT_NE(text.find(c.vm_line), std::string::npos) << text;
    }
    // Ends the exam so each row starts from a finished exam.
    ASSERT_TRUE(client.exit());
  }
}

// The exit comes while the worker is held at its delay. After release, the worker checks nothing:
// no events, displays still 5, the screen source never read, no VM line.
TEST_F(ExamTest, ExamEndedWithinThreeSecondsLeavesTheEnvironmentUnchecked) {
  Client client;
  ASSERT_TRUE(wait_for_reemit_workers(client));
  listen_environment_events(client);
  state::health::record_displays(5);
  int reads = 0;
  // Counts reads of the screen source to prove it is never consulted.
  platform::set_screen_source([&reads] {
    ++reads;
    return std::vector<platform::Screen>(2);
  });
  lockdown::vm_detect::cpuid_reader.set(processor(
      lockdown::vm_detect::CpuidRegisters{0x40000010, 0x61774d56, 0x4d566572, 0x65726177}));
  (void)log();

  HeldDelay delay;
  ASSERT_TRUE(client.enter());
  ASSERT_TRUE(delay.reached());
  ASSERT_TRUE(client.exit());  // before the delay's end
  delay.release();
  ASSERT_TRUE(wait_for_reemit_workers(client));
  EXPECT_TRUE(environment_events(client).empty());
  EXPECT_EQ(state::health::displays(), 5u);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(testsupport::count_of(log(), "VM détectée"), 0u);
}

}  // namespace
