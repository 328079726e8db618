// The scan loop and its supervisor on the mock runtime, through the fake ps. The loop runs with a
// short period and in lockstep with the test: each step lets exactly one pass run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fake_tools.h"
#include "lockdown/process_scanner/scan_loop.h"
#include "runtime/runtime.h"
#include "shell/mock/mock.h"
#include "state/health/health.h"
#include "state/mode/mode.h"
#include "state/testing.h"
#include "state/violations/violations.h"
#include "support/mock_page.h"

namespace {

namespace ps = lockdown::process_scanner;
namespace health = state::health;
using namespace std::chrono_literals;
using state::health::Scanner;
using Mode = state::mode::Mode;
// Short names let the Step tables below fit one pass per line.
constexpr Mode SETUP = Mode::Setup;
constexpr Mode EXAM = Mode::Exam;
constexpr Mode POST_EXAM = Mode::PostExam;
using scanner_test::FakeTools;

// The health record with only its count of unreadable processes changed.
void set_unreadable_processes(uint32_t n) {
  // set_health replaces the whole record, so every other field is read back and passed on
  // unchanged. Tests set 9 here to see whether a pass resets the count to 0.
  state::testing::set_health({.displays = health::displays(),
                              .scanner = health::scanner(),
                              .unreadable_processes = n,
                              .last_scan_ok_at_ms = health::last_scan_ok_at_ms(),
                              .hook = health::hook()});
}

// This line sets off nothing in any case below. It keeps a listing from being empty, which
// enumerate would treat as an error.
const std::string kBase = "88 /usr/libexec/logd\n";
const std::string kZoom = "812 /Applications/zoom.us.app/Contents/MacOS/zoom.us\n";
const std::string kSlack = "813 /Applications/Slack.app/Contents/MacOS/Slack\n";
// kShot and kPlayer are capture-tool lines. They produce violations, never forbidden-process
// events.
const std::string kShot =
    "77 /System/Library/CoreServices/screencaptureui.app/Contents/MacOS/screencaptureui\n";
const std::string kPlayer =
    "78 /System/Applications/QuickTime Player.app/Contents/MacOS/QuickTime Player\n";

// What a pass does once the test lets it run.
enum class Then { Scan, Panic, Return };

// The loop's before-pass hook: each pass waits for the test's grant.
class PassGate {
 public:
  // The loop calls this before each pass. Counting the entry and notifying lets run() see that the
  // loop is back at the gate. The loop then waits until more passes are granted than started.
  // Stopping returns true at once, so a loop blocked here can always be released. Otherwise the
  // result picks the pass: Scan gives true, Return gives false, and Panic raises a fault.
  bool enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || granted_ > done_; });
    if (stopping_) return true;
    ++done_;
    Then then = then_;
    // The lock is released before the fault or return, so the loop never panics while holding the
    // gate's mutex.
    lock.unlock();
    if (then == Then::Panic) runtime::panic("boom");
    return then == Then::Scan;
  }
  // Lets one pass run and waits, pumping the UI thread, until the loop asks for the next one.
  bool run(Then then, shell::mock::MockBackend& backend) {
    // target is one more than the number of grants. The loop arrives once per pass, so entered_
    // reaching it means the granted pass has ended and the next arrival has happened. For example,
    // the first run makes granted_ 1 and target 2: entered_ is 1 at the first wait and 2 once the
    // loop comes back. After Return or Panic, the restarted loop's first arrival is the one that
    // counts.
    int target;
    {
      std::lock_guard lock(mutex_);
      then_ = then;
      target = ++granted_ + 1;
      cv_.notify_all();
    }
    // Gives up after 30 s and returns false, which callers assert on, so a stuck loop fails the
    // test instead of hanging it.
    bool ok = backend.pump_until(
        [&] {
          std::lock_guard lock(mutex_);
          return entered_ >= target;
        },
        30s);
    // One more pump dispatches any UI work the pass queued just before it reached the gate again,
    // so its events are delivered before they are read.
    backend.pump();
    return ok;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // A pass may start only while granted_ exceeds done_. entered_ is compared with the grant target
  // in run().
  int entered_ = 0, granted_ = 0, done_ = 0;
  bool stopping_ = false;
  Then then_ = Then::Scan;
};

// One client on the mock runtime whose page listens to the scanner's events and violations.
struct Page : testsupport::MockPage {
  // seen is the index of the first delivered event not yet returned by events().
  size_t seen = 0;

  Page()
      : MockPage({ps::FORBIDDEN_PROCESS_EVENT, ps::FORBIDDEN_CLEARED_EVENT, ps::SCANNER_ERROR_EVENT,
                  state::violations::VIOLATION_EVENT}) {}

  // The events delivered since the last call, one short text each.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto delivered = this->delivered();
    for (; seen < delivered.size(); ++seen) {
      const auto& e = delivered[seen];
      std::string name = e["event"].get<std::string>().substr(std::string("lockdown://").size());
      const auto& payload = e["payload"];
      if (name == "forbidden-process")
        out.push_back(name + " " + payload["process"].get<std::string>());
      else if (name == "violation")
        out.push_back(name + " " + payload["kind"].get<std::string>() + ": " +
                      payload["message"].get<std::string>());
      else if (payload.is_string())
        out.push_back(name + " " + payload.get<std::string>());
      else
        out.push_back(name + (payload.is_null() ? "" : " " + payload.dump()));
    }
    return out;
  }
};

class ScanLoop : public scanner_test::FakeToolsTest {
 protected:
  // Each test starts with fresh state and no pending rescan request. It uses a 1 ms period and
  // restart delay, so a pass follows as soon as the gate allows it.
  void SetUp() override {
    FakeToolsTest::SetUp();
    state::testing::reset();
    ps::testing::clear_rescan_request();
    ps::loops.timing.set({.period = 1ms, .restart = 1ms});
  }
  // The loop is stopped before waiting for the detached tasks, since a running supervisor keeps
  // its task alive. Timing and state are reset only after that.
  void TearDown() override {
    stop();
    // The detached supervisors the tests start hold their page until they end.
    EXPECT_TRUE(tasks_.wait_ended(30s)) << "a scan loop task is still running";
    ps::loops.timing.reset();
    state::testing::reset();
    FakeToolsTest::TearDown();
  }

  // A supervisor whose loop waits at each pass for the gate.
  void start(Page& page) {
    // Each start gets a new gate, installed as the before-pass hook. The hook holds a raw pointer,
    // so the gate must outlive every pass.
    gate_ = std::make_unique<PassGate>();
    ps::before_pass.set([gate = gate_.get()] { return gate->enter(); });
    auto handle = page.handle;
    ASSERT_TRUE(runtime::spawn_detached([handle] { ps::watch_blacklist(handle); }));
  }
  // The gate is stopped first, so a loop blocked in enter() can leave before loops.stop waits up
  // to 10 s. The hook is cleared before the gate is freed, because it points at the gate.
  void stop() {
    if (gate_) gate_->stop();
    EXPECT_TRUE(ps::loops.stop(10s));
    ps::before_pass.reset();
    gate_.reset();
  }
  std::unique_ptr<PassGate> gate_;
  runtime::testing::TaskWatch tasks_;
};

// forbidden_transition compares the names byte for byte. No finding before and after is Unchanged,
// a finding that vanishes is Cleared, and a new or different name is Detected with the new name.
TEST(ScanLoopTransition, Table) {
  using ps::Cleared, ps::Detected, ps::Unchanged;
  using Name = std::optional<std::string>;
  struct Case {
    Name previous, current;
    ps::Transition result;
  };
  const std::vector<Case> cases = {
      {"zoom", std::nullopt, Cleared{}},
      {std::nullopt, std::nullopt, Unchanged{}},
      {"zoom", "zoom", Unchanged{}},
      {"zoom", "slack", Detected{"slack"}},
      {std::nullopt, "zoom", Detected{"zoom"}},
      {"zoom", "Zoom", Detected{"Zoom"}},  // byte for byte
  };
  for (const auto& c : cases) EXPECT_EQ(ps::forbidden_transition(c.previous, c.current), c.result);
}

// One pass: what ps lists (nothing: ps fails), the mode and whether an exam entry came just
// before, and the events the page then hears.
struct Step {
  // No listing makes the fake ps fail. entry calls request_rescan just before the pass, standing
  // for an exam entry.
  std::optional<std::string> listing;
  Mode mode = SETUP;
  bool entry = false;
  Then then = Then::Scan;
  std::vector<std::string> events;
};

// The cases encode the loop's rules. A forbidden-process event comes only when the finding
// changes, and a failed scan reports an error without forgetting the previous finding. An exam
// entry announces the current finding again. A capture tool raises a violation only in Exam: once
// per opening, at entry if it was already open, and only for the first one listed. A loop
// restarted after a panic or return starts from no finding.
TEST_F(ScanLoop, EventSequences) {
  const std::string zoom = "forbidden-process zoom";
  const std::string cleared = "forbidden-cleared";
  const std::string failed = "scanner-error ps exit Some(1)";
  auto violation = [](const std::string& tool) {
    return "violation screen_capture_attempt: outil de capture ouvert: " + tool;
  };
  const std::vector<Step> none;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"running at start, stays, closes",
       {{kBase + kZoom, SETUP, false, Then::Scan, {zoom}},
        {kBase + kZoom, SETUP, false, Then::Scan, {}},
        {kBase, SETUP, false, Then::Scan, {cleared}},
        {kBase, SETUP, false, Then::Scan, {}}}},
      {"the first one listed closes, the other stays",
       {{kSlack + kBase + kZoom, SETUP, false, Then::Scan, {"forbidden-process slack"}},
        {kBase + kZoom, SETUP, false, Then::Scan, {zoom}}}},
      {"a failed scan between two that find the same",
       {{kZoom, SETUP, false, Then::Scan, {zoom}},
        {std::nullopt, SETUP, false, Then::Scan, {failed}},
        {kZoom, SETUP, false, Then::Scan, {}}}},
      {"closed while scans fail",
       {{kZoom, SETUP, false, Then::Scan, {zoom}},
        {std::nullopt, SETUP, false, Then::Scan, {failed}},
        {std::nullopt, SETUP, false, Then::Scan, {failed}},
        {kBase, SETUP, false, Then::Scan, {cleared}}}},
      {"exam entry while one is reported",
       {{kZoom, SETUP, false, Then::Scan, {zoom}}, {kZoom, EXAM, true, Then::Scan, {zoom}}}},
      {"exam entry with nothing forbidden",
       {{kBase, SETUP, false, Then::Scan, {}}, {kBase, EXAM, true, Then::Scan, {}}}},
      {"capture tool from setup, still open at entry",
       {{kBase + kShot, SETUP, false, Then::Scan, {}},
        {kBase + kShot, EXAM, true, Then::Scan, {violation("screencaptureui")}},
        {kBase + kShot, EXAM, false, Then::Scan, {}}}},
      {"capture tool opened, kept, closed and opened again in the exam",
       {{kBase, EXAM, true, Then::Scan, {}},
        {kBase + kPlayer, EXAM, false, Then::Scan, {violation("quicktime player")}},
        {kBase + kPlayer, EXAM, false, Then::Scan, {}},
        {kBase, EXAM, false, Then::Scan, {}},
        {kBase + kPlayer, EXAM, false, Then::Scan, {violation("quicktime player")}}}},
      {"capture tool opened and closed outside the exam",
       {{kBase + kShot, SETUP, false, Then::Scan, {}},
        {kBase, SETUP, false, Then::Scan, {}},
        {kBase + kShot, POST_EXAM, false, Then::Scan, {}},
        {kBase, POST_EXAM, false, Then::Scan, {}}}},
      {"capture tool open at the end of the exam",
       {{kBase + kShot, EXAM, true, Then::Scan, {violation("screencaptureui")}},
        {kBase + kShot, POST_EXAM, false, Then::Scan, {}},
        {kBase + kShot, EXAM, true, Then::Scan, {violation("screencaptureui")}}}},
      {"only the first capture tool is tracked",
       {{kBase + kShot, EXAM, true, Then::Scan, {violation("screencaptureui")}},
        {kShot + kPlayer, EXAM, false, Then::Scan, {}},
        {kPlayer, EXAM, false, Then::Scan, {violation("quicktime player")}}}},
      {"a fresh loop after a panic announces again",
       {{kZoom + kShot, EXAM, true, Then::Scan, {zoom, violation("screencaptureui")}},
        {kZoom + kShot, EXAM, false, Then::Panic, {"scanner-error panic: boom"}},
        {kZoom + kShot, EXAM, false, Then::Scan, {zoom, violation("screencaptureui")}}}},
      {"a fresh loop after a return announces again",
       {{kZoom, SETUP, false, Then::Scan, {zoom}},
        {kZoom, SETUP, false, Then::Return, {}},
        {kZoom, SETUP, false, Then::Scan, {zoom}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    start(page);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      // The failure flag is set or cleared on every step. On a failing step the listing is left as
      // it was, since ps fails whatever it holds.
      FakeTools::fail_ps(!step.listing);
      if (step.listing) FakeTools::list(*step.listing);
      state::testing::set_mode(step.mode);
      if (step.entry) ps::request_rescan();
      // If the pass does not finish within 30 s, the case stops here instead of comparing events
      // the pass never sent.
      ASSERT_TRUE(gate_->run(step.then, *page.backend));
      EXPECT_EQ(page.events(), step.events);
    }
    // Each case stops its loop, so the next case's start gets a fresh supervisor and gate.
    stop();
  }
}

// Each outcome is checked in turn: success, ps failure, success again, return and panic. A
// successful pass clears the unreadable count and stamps last_scan_ok_at_ms. A failed scan or a
// panic also clears the count but keeps the old stamp and marks the scanner Failed. A return
// leaves the health as it was and only logs.
TEST_F(ScanLoop, HealthAndLogOfEachOutcome) {
  Page page;
  set_unreadable_processes(9);
  start(page);
  EXPECT_EQ(state::health::scanner(), Scanner::NoScanYet) << "no pass has ended yet";

  FakeTools::list(kZoom);
  // The stamp must fall between these two readings. Both use the same millisecond conversion the
  // scanner uses.
  auto before = state::violations::millis_since_epoch(std::chrono::system_clock::now());
  ASSERT_TRUE(gate_->run(Then::Scan, *page.backend));
  auto after = state::violations::millis_since_epoch(std::chrono::system_clock::now());
  EXPECT_EQ(state::health::scanner(), Scanner::Ok);
  EXPECT_EQ(state::health::unreadable_processes(), 0u);
  uint64_t stamp = state::health::last_scan_ok_at_ms();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // log() returns only what was written since the previous call, so each check sees just this
  // pass's lines.
  EXPECT_EQ(log(), "[lockdown] processus interdit détecté: zoom\n");

  FakeTools::fail_ps(true);
  set_unreadable_processes(9);
  ASSERT_TRUE(gate_->run(Then::Scan, *page.backend));
  EXPECT_EQ(state::health::scanner(), Scanner::Failed);
  EXPECT_EQ(state::health::unreadable_processes(), 0u);
  EXPECT_EQ(state::health::last_scan_ok_at_ms(), stamp);
  EXPECT_EQ(log(), "[scanner] échec du scan: ps exit Some(1)\n");

  FakeTools::fail_ps(false);
  FakeTools::list(kBase);
  ASSERT_TRUE(gate_->run(Then::Scan, *page.backend));
  EXPECT_EQ(state::health::scanner(), Scanner::Ok);
  EXPECT_EQ(log(), "[lockdown] plus de processus interdit\n");

  // The loop returns: only a log line.
  ASSERT_TRUE(gate_->run(Then::Return, *page.backend));
  EXPECT_EQ(state::health::scanner(), Scanner::Ok);
  EXPECT_EQ(log(), "[scanner] boucle terminée de façon inattendue — respawn\n");

  // A fault escapes the loop.
  set_unreadable_processes(9);
  stamp = state::health::last_scan_ok_at_ms();
  ASSERT_TRUE(gate_->run(Then::Panic, *page.backend));
  EXPECT_EQ(state::health::scanner(), Scanner::Failed);
  EXPECT_EQ(state::health::unreadable_processes(), 0u);
  EXPECT_EQ(state::health::last_scan_ok_at_ms(), stamp);
  EXPECT_EQ(log(),
            "thread '<unnamed>' panicked: boom\n"
            "[scanner] boucle paniquée: \"boom\" — respawn\n");
  EXPECT_EQ(page.events(),
            (std::vector<std::string>{"forbidden-process zoom", "scanner-error ps exit Some(1)",
                                      "forbidden-cleared", "scanner-error panic: boom"}));
}

// The first pass comes at once: with a period of an hour it is the only pass there is.
TEST_F(ScanLoop, FirstPassAtOnceThenOnePerPeriod) {
  // With a one-hour period, a second pass cannot happen during the test. An event together with
  // exactly one ps run shows that the first pass did not wait for a period. No gate is installed,
  // so passes run freely.
  ps::loops.timing.set({.period = std::chrono::hours(1), .restart = 1ms});
  FakeTools::list(kZoom);
  {
    Page page;
    auto handle = page.handle;
    ASSERT_TRUE(runtime::spawn_detached([handle] { ps::watch_blacklist(handle); }));
    ASSERT_TRUE(page.backend->pump_until([&] { return !page.events().empty(); }, 30s))
        << "the first pass waited";
    EXPECT_EQ(FakeTools::ps_runs(), 1u);
    EXPECT_TRUE(ps::loops.stop(10s));
  }

  // Each period runs one pass: ps exactly once each.
  ps::loops.timing.set({.period = 400ms, .restart = 1ms});
  Page page;
  auto started = std::chrono::steady_clock::now();
  auto handle = page.handle;
  const size_t before = FakeTools::ps_runs();
  ASSERT_TRUE(runtime::spawn_detached([handle] { ps::watch_blacklist(handle); }));
  ASSERT_TRUE(page.backend->pump_until([&] { return !page.events().empty(); }, 30s));
  ASSERT_TRUE(page.backend->pump_until([&] { return FakeTools::ps_runs() >= before + 3; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  // events() already consumed the first pass's event. Later passes find the same app, so nothing
  // new is sent.
  EXPECT_EQ(page.events(), std::vector<std::string>{}) << "the same finding, no new event";
}

}  // namespace
