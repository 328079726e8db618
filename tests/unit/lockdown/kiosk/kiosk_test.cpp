// Kiosk apply/release and capture exclusion on the mock runtime: window operations in order,
// failures, the delayed release tail, the main-thread paths and their log lines.
#include "lockdown/kiosk/kiosk.h"
#include "support/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lockdown/anti_capture/macos.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "shell/mock/mock.h"

namespace {

using namespace std::chrono_literals;
using Ops = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// This is the order in which the mock records apply's steps, each prefixed with the window label.
// ApplyFailures counts issued steps against this order, so fullscreen must come fourth and
// always-on-top last.
const Ops APPLY = {
    "main: set_decorations(false)", "main: set_resizable(false)",    "main: set_skip_taskbar(true)",
    "main: set_fullscreen(true)",   "main: set_always_on_top(true)",
};
// RELEASE_NOW is done before release_exam_lockdown returns. RELEASE_TAIL runs later, restoring the
// frame, sizing the window to 720x540, centering it and focusing it.
const Ops RELEASE_NOW = {"main: set_always_on_top(false)", "main: set_fullscreen(false)"};
const Ops RELEASE_TAIL = {
    "main: set_decorations(true)",
    "main: set_resizable(true)",
    "main: set_skip_taskbar(false)",
    "main: set_size(720, 540)",
    "main: center()",
    "main: set_focus()",
};

using testsupport::StderrCapture;

// A backend that counts the posts from other threads and, from the n-th one on, refuses them or
// accepts and drops them unrun (as a loop that ends with jobs still queued).
class GatedBackend : public shell::mock::MockBackend {
 public:
  // Open passes every post through. Refuse returns an error and drops the job. Drop leaves a
  // default status, so the post reports success while the job never runs.
  enum class Gate { Open, Refuse, Drop };
  // Posts from the UI thread always go straight through; only posts from other threads are counted
  // and gated. The current post's number is worker_posts + 1. With gate_from = 2, the first worker
  // post (0 + 1 = 1 < 2) goes through and the second (1 + 1 = 2) is gated.
  shell::Status post_impl(std::function<void()> job) override {
    if (on_ui_thread_impl()) return MockBackend::post_impl(std::move(job));
    const bool gated = gate != Gate::Open && worker_posts.load() + 1 >= gate_from;
    shell::Status status;
    if (!gated)
      status = MockBackend::post_impl(std::move(job));
    else if (gate == Gate::Refuse)
      status = std::unexpected(std::string("queue full"));
    // The counter goes up only after the decision, so the comparison above sees how many posts
    // came before this one.
    ++worker_posts;
    return status;
  }
  // The counter is atomic because worker threads post while the test thread resets it between
  // cases.
  std::atomic<int> worker_posts{0};
  int gate_from = 0;
  Gate gate = Gate::Open;
};

class KioskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::reset();
    // A GatedBackend is used even by tests that never gate; with Gate::Open it behaves as the
    // plain mock.
    backend_ = std::make_shared<GatedBackend>();
    auto built = shell::Builder(backend_).build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    app_->start(nullptr);
    for (const char* label : {"main", "other"}) {
      shell::WindowConfig config;
      config.label = label;
      config.url = "https://exam.example/";
      ASSERT_TRUE(app_->handle().create_window(config));
    }
    window_ = *app_->handle().get_window("main");
    // Clearing here means each test's operation list starts with its own steps, not the window
    // creations above.
    backend_->clear_operations();
  }

  // The release tail holds a copy of the window for about 750 ms. Waiting for every runtime task
  // keeps the backend alive until the tail has finished.
  void TearDown() override {
    // A release tail still holding the window must be done before the backend goes.
    EXPECT_TRUE(tasks_.wait_ended(30s)) << "a release tail is still running";
  }

  // Pumps the mock UI loop until at least count operations are recorded, and returns false on
  // timeout. Tests use a false result to prove that a step did not happen within a window of time.
  bool pump_until_ops(size_t count, std::chrono::milliseconds timeout = 3000ms) {
    return backend_->pump_until([&] { return backend_->operations().size() >= count; }, timeout);
  }

  void release() { lockdown::kiosk::release_exam_lockdown(window_); }

  // Reads the sharing type straight from the platform window record behind main's native handle,
  // not through the code under test.
  int sharing() { return platform::sharing_type(*window_.native_handle()->view.window); }

  // The window as apply leaves it: frameless, not resizable, off the task bar, fullscreen, on top.
  void expect_exam_shape() {
    auto state = backend_->window("main")->state();
    EXPECT_FALSE(state.decorated);
    EXPECT_FALSE(state.resizable);
    EXPECT_TRUE(state.skip_taskbar);
    EXPECT_TRUE(state.fullscreen);
    EXPECT_TRUE(state.always_on_top);
  }

  // Takes a by value, so the constant lists it joins are never changed.
  static Ops concat(Ops a, const Ops& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::shared_ptr<GatedBackend> backend_;
  std::optional<shell::App> app_;
  shell::Window window_;
  runtime::testing::TaskWatch tasks_;
  StderrCapture stderr_;
};

// On the main thread, apply performs all five steps before returning and sets the presentation
// options to 0x1EA. It logs nothing.
TEST_F(KioskTest, ApplyShapesTheWindowAndSetsTheExamPresentation) {
  ASSERT_TRUE(lockdown::kiosk::apply_exam_lockdown(window_));
  EXPECT_EQ(backend_->operations(), APPLY) << "all handed over before apply returns";
  EXPECT_EQ(platform::presentation_options(), 0x1EAu);
  expect_exam_shape();
  EXPECT_EQ(stderr_.text(), "");
}

// The desktop's side of the options sees window "main" before the exam's effect, and the release
// takes the effect away; off the main thread neither happens.
TEST_F(KioskTest, ThePresentationEffectGoesToTheWindowAndAwayOnRelease) {
  // The vector is static so the captureless lambdas given to the hook can record into it. It is
  // cleared because it outlives each test.
  static std::vector<std::string> seen;
  seen.clear();
  platform::set_presentation_hook({
      [](platform::WebView*) { seen.push_back("attach"); },
      [](platform::PresentationEffect e) {
        // Both flags map to "exam", neither flag to "none", and a mix to "other".
        seen.push_back(e.hold_keyboard && e.keep_above     ? "exam"
                       : !e.hold_keyboard && !e.keep_above ? "none"
                                                           : "other");
      },
  });
  // An apply from another thread leaves the hook untouched. Its window steps are still posted,
  // which is why two rounds of APPLY are awaited below.
  std::thread([&] { (void)lockdown::kiosk::apply_exam_lockdown(window_); }).join();
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(lockdown::kiosk::apply_exam_lockdown(window_));
  // On the main thread the view is attached first, then the effect is cleared, then the exam
  // effect is set.
  EXPECT_EQ(seen, (std::vector<std::string>{"attach", "none", "exam"}));
  ASSERT_TRUE(pump_until_ops(2 * APPLY.size()));
  backend_->clear_operations();
  release();
  EXPECT_EQ(seen.back(), "none");
  // Release adds exactly one event, the cleared effect.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(pump_until_ops(RELEASE_NOW.size() + RELEASE_TAIL.size())) << "the tail is done";
  // Resetting the platform removes the hook, so later tests do not push into seen.
  platform::testing::reset();
}

// A failure in one of the first three steps is ignored: apply succeeds, issues all five steps and
// sets 0x1EA. A fullscreen failure stops apply before always-on-top (4 steps). An always-on-top
// failure is returned after all five steps. In both of those the options stay 0, so the options
// are set only once both steps succeed.
TEST_F(KioskTest, ApplyFailures) {
  struct Case {
    std::string failing;
    std::optional<std::string> error;  // what apply returns; nothing for success
    size_t ops;                        // how many of APPLY were issued
    uint64_t options;
  };
  const std::vector<Case> cases = {
      {"set_decorations", std::nullopt, 5, 0x1EA},
      {"set_resizable", std::nullopt, 5, 0x1EA},
      {"set_skip_taskbar", std::nullopt, 5, 0x1EA},
      {"set_fullscreen", "fullscreen refused", 4, 0},
      {"set_always_on_top", "always_on_top refused", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // The options are reset each round so a previous round's 0x1EA cannot pass for this one.
    platform::set_presentation_options(0);
    backend_->clear_operations();
    backend_->clear_failures();
    // For ignored failures the message is never checked; any text will do.
    backend_->fail(c.failing, c.error.value_or("ignored failure"));
    auto status = lockdown::kiosk::apply_exam_lockdown(window_);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), *c.error);
    } else {
      EXPECT_TRUE(status);
    }
    auto ops = backend_->operations();
    ASSERT_EQ(ops.size(), c.ops);
    for (size_t i = 0; i < ops.size(); ++i) {
      // The mock appends " failed" to a refused step. The substring match picks out the one APPLY
      // entry for the failing step.
      bool failed = APPLY[i].find(c.failing) != std::string::npos;
      EXPECT_EQ(ops[i], failed ? APPLY[i] + " failed" : APPLY[i]);
    }
    EXPECT_EQ(platform::presentation_options(), c.options);
  }
  EXPECT_EQ(stderr_.text(), "") << "apply logs nothing on the main thread";
  // What was done before the failure stays done.
  auto state = backend_->window("main")->state();
  EXPECT_FALSE(state.decorated);
  EXPECT_FALSE(state.resizable);
}

// Off the main thread, apply returns success before its steps run, logs the skip and leaves the
// options at 0. The steps are posted and run in order only when the loop is pumped.
TEST_F(KioskTest, ApplyOffTheMainThreadSkipsThePresentationOptions) {
  shell::Status status;
  std::thread([&] { status = lockdown::kiosk::apply_exam_lockdown(window_); }).join();
  EXPECT_TRUE(status);
  EXPECT_EQ(stderr_.text(), "[kiosk] presentation options skipped: not on main thread\n");
  EXPECT_EQ(platform::presentation_options(), 0u);
  ASSERT_TRUE(pump_until_ops(APPLY.size()));
  EXPECT_EQ(backend_->operations(), APPLY) << "posted operations keep their order";
}

// Release on the main thread clears the options to 0 and performs the two immediate steps before
// it returns. The frame stays off until the tail, which completes no earlier than 750 ms after the
// start.
TEST_F(KioskTest, ReleaseRestoresAtOnceThenShapesTheWindow750msLater) {
  ASSERT_TRUE(lockdown::kiosk::apply_exam_lockdown(window_));
  backend_->clear_operations();
  const auto start = Clock::now();
  {
    shell::Window copy = window_;  // the tail keeps its own reference
    lockdown::kiosk::release_exam_lockdown(copy);
  }
  EXPECT_EQ(platform::presentation_options(), 0u);
  EXPECT_EQ(backend_->operations(), RELEASE_NOW);
  auto state = backend_->window("main")->state();
  EXPECT_FALSE(state.fullscreen);
  EXPECT_FALSE(state.always_on_top);
  EXPECT_FALSE(state.decorated) << "the frame comes back only with the tail";

  // Checking only up to 650 ms leaves room below the 750 ms delay, so a tail arriving on time is
  // not counted as early.
  EXPECT_FALSE(pump_until_ops(RELEASE_NOW.size() + 1, 650ms)) << "tail ran early";
  ASSERT_TRUE(pump_until_ops(RELEASE_NOW.size() + RELEASE_TAIL.size()));
  EXPECT_GE(Clock::now() - start, 750ms);
  EXPECT_EQ(backend_->operations(), concat(RELEASE_NOW, RELEASE_TAIL));
  state = backend_->window("main")->state();
  EXPECT_TRUE(state.decorated);
  EXPECT_TRUE(state.resizable);
  EXPECT_FALSE(state.skip_taskbar);
  EXPECT_EQ(state.width, 720);
  EXPECT_EQ(state.height, 540);
  EXPECT_TRUE(state.centered);
  EXPECT_TRUE(state.focused);
  EXPECT_EQ(stderr_.text(), "");
}

// Each failed immediate step is logged with the backend's message. The next step and the whole
// tail still run, so the failures show up only as " failed" entries.
TEST_F(KioskTest, ReleaseLogsEachFailedStepAndGoesOn) {
  backend_->fail("set_always_on_top", "level refused");
  backend_->fail("set_fullscreen", "not fullscreen");
  release();
  EXPECT_EQ(stderr_.text(),
            "[kiosk] release: set_always_on_top(false) failed: level refused\n"
            "[kiosk] release: set_fullscreen(false) failed: not fullscreen\n");
  ASSERT_TRUE(pump_until_ops(RELEASE_NOW.size() + RELEASE_TAIL.size()));
  EXPECT_EQ(backend_->operations(),
            concat({RELEASE_NOW[0] + " failed", RELEASE_NOW[1] + " failed"}, RELEASE_TAIL));
}

// Pumping continues until the log equals the six lines exactly. This proves each tail step is
// tried and logged in turn even though the window is gone.
TEST_F(KioskTest, ReleaseTailLogsEachStepItCannotDeliver) {
  release();
  // The window goes away before the tail runs: every step fails and the next one still runs.
  backend_->window_event("main", shell::WindowEvent{shell::WindowEventKind::Destroyed});
  const std::string expected =
      "[kiosk] release: set_decorations(true) failed: window not found\n"
      "[kiosk] release: set_resizable(true) failed: window not found\n"
      "[kiosk] release: set_skip_taskbar(false) failed: window not found\n"
      "[kiosk] release: set_size failed: window not found\n"
      "[kiosk] release: center failed: window not found\n"
      "[kiosk] release: set_focus failed: window not found\n";
  ASSERT_TRUE(backend_->pump_until([&] { return stderr_.text() == expected; })) << stderr_.text();
}

// A release followed at once by a new apply must not let the old tail act. No operation may appear
// within 2000 ms, well past the 750 ms delay, and the window keeps the exam shape.
TEST_F(KioskTest, ReleaseTailDoesNothingOnceANewExamIsLockedDown) {
  ASSERT_TRUE(lockdown::kiosk::apply_exam_lockdown(window_));
  release();                                                   // its tail is due in 750 ms
  ASSERT_TRUE(lockdown::kiosk::apply_exam_lockdown(window_));  // the next exam, at once
  backend_->clear_operations();
  EXPECT_FALSE(pump_until_ops(1, 2000ms)) << "the old tail reshaped the new exam's window";
  expect_exam_shape();
  EXPECT_EQ(stderr_.text(), "");

  // Only the stale tail is suppressed; the release of the current exam schedules and runs its own.
  release();  // the new exam's own release still gets its tail
  ASSERT_TRUE(pump_until_ops(RELEASE_NOW.size() + RELEASE_TAIL.size()));
  EXPECT_EQ(backend_->operations(), concat(RELEASE_NOW, RELEASE_TAIL));
}

// refuse_thread_starts(1) makes the next thread start fail. Release logs the error and performs
// only the immediate steps, and nothing follows within 1500 ms.
TEST_F(KioskTest, ReleaseLogsATailThatCannotStart) {
  runtime::testing::refuse_thread_starts(1);
  release();
  EXPECT_EQ(
      stderr_.text(),
      "[kiosk] release: tail failed to start: Resource temporarily unavailable (os error 11)\n");
  EXPECT_EQ(backend_->operations(), RELEASE_NOW);
  EXPECT_FALSE(pump_until_ops(RELEASE_NOW.size() + 1, 1500ms));
}

// Off the main thread, restore only logs a skip and leaves 0x1EA in place. On the main thread it
// clears the options to 0 and issues no window operation.
TEST_F(KioskTest, RestorePresentationOptions) {
  platform::set_presentation_options(0x1EA);
  std::thread([] { lockdown::kiosk::restore_presentation_options(); }).join();
  EXPECT_EQ(platform::presentation_options(), 0x1EAu);
  EXPECT_EQ(stderr_.text(), "[kiosk] restore presentation options skipped: not on main thread\n");
  lockdown::kiosk::restore_presentation_options();
  EXPECT_EQ(platform::presentation_options(), 0u);
  EXPECT_TRUE(backend_->operations().empty()) << "only the application state changes";
}

// Each case crosses hidden or shown with on or off the main thread. Before each case the record is
// first set to the other value, so a correct result cannot come from the leftover state.
TEST_F(KioskTest, SetSharingOnAndOffTheMainThread) {
  struct Case {
    bool hidden;
    bool off_main;
    int type;
  };
  const std::vector<Case> cases = {
      {true, false, platform::SHARING_NONE},
      {false, false, platform::SHARING_READ_ONLY},
      {true, true, platform::SHARING_NONE},
      {false, true, platform::SHARING_READ_ONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hidden ? "hidden" : "shown") + (c.off_main ? " off main" : ""));
    platform::WindowRecord* record = window_.native_handle()->view.window;
    platform::set_sharing_type(*record, c.hidden ? 1 : 0);
    // On the main thread, set_sharing applies the change synchronously with no pumping.
    if (!c.off_main) {
      EXPECT_TRUE(lockdown::anti_capture::macos::set_sharing(window_, c.hidden));
      EXPECT_EQ(sharing(), c.type);
      continue;
    }
    std::atomic<bool> done{false};
    shell::Status status;
    int seen = -1;
    // Off the main thread, set_sharing blocks until the UI thread has run the posted job. done
    // stays false until the test pumps.
    std::thread worker([&] {
      status = lockdown::anti_capture::macos::set_sharing(window_, c.hidden);
      seen = platform::sharing_type(*record);
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "returns only once the UI thread has run the job";
    EXPECT_TRUE(backend_->pump_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(status);
    EXPECT_EQ(seen, c.type) << "applied before set_sharing returned";
  }
  EXPECT_TRUE(backend_->operations().empty()) << "the window shape is left alone";
  EXPECT_EQ(stderr_.text(), "");
}

// A missing native handle fails both on and off the main thread, and so does an unsupported handle
// kind. Off the main thread, a refused or dropped second post returns its own error. In every case
// the sharing type stays READ_ONLY.
TEST_F(KioskTest, SetSharingFailures) {
  struct Case {
    std::string name;
    bool off_main;
    std::function<void()> arrange;
    std::string error;
  };
  auto* mock = backend_->window("main");
  const std::vector<Case> cases = {
      {"no handle", false, [&] { mock->native_handle_error("no native handle"); },
       "no native handle"},
      {"no handle, off main", true, [&] { mock->native_handle_error("no native handle"); },
       "no native handle"},
      {"other kind", false, [&] { mock->native_handle_error(std::nullopt, true); },
       "unsupported native window handle kind"},
      // The first post from the worker fetches the handle; the second carries the job.
      {"job refused", true,
       [&] {
         backend_->gate = GatedBackend::Gate::Refuse;
         backend_->gate_from = 2;
       },
       "queue full"},
      {"job dropped", true,
       [&] {
         backend_->gate = GatedBackend::Gate::Drop;
         backend_->gate_from = 2;
       },
       "receiving on a closed channel"},
  };
  platform::WindowRecord* record = window_.native_handle()->view.window;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round first clears the handle error, opens the gate, zeroes the post count and sets
    // READ_ONLY. A case's arrange runs after that, so it always wins.
    mock->native_handle_error(std::nullopt);
    backend_->gate = GatedBackend::Gate::Open;
    backend_->worker_posts = 0;
    platform::set_sharing_type(*record, platform::SHARING_READ_ONLY);
    c.arrange();
    shell::Status status;
    if (c.off_main) {
      std::atomic<bool> done{false};
      std::thread worker([&] {
        status = lockdown::anti_capture::macos::set_sharing(window_, true);
        done = true;
      });
      // A worker case must be pumped even when it fails, since the handle fetch is itself a post
      // that only the UI loop runs.
      EXPECT_TRUE(backend_->pump_until([&] { return done.load(); }));
      worker.join();
    } else {
      status = lockdown::anti_capture::macos::set_sharing(window_, true);
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(platform::sharing_type(*record), platform::SHARING_READ_ONLY) << "unchanged";
  }
}

}  // namespace
