// The display watcher: readings, the transition table, the UI-thread hop and its 2 s bound, the
// watch loop and its supervisor on the mock runtime.
#include "lockdown/displays/displays.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "platform/platform.h"
#include "shell/mock/mock.h"
#include "state/health/health.h"
#include "state/testing.h"
#include "support/mock_page.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;
namespace displays = lockdown::displays;
using displays::DisplayInfo;
using state::health::DISPLAYS_UNKNOWN;
using Clock = std::chrono::steady_clock;
using Reading = std::optional<DisplayInfo>;

constexpr DisplayInfo kOne{1, false};
constexpr DisplayInfo kTwo{2, true};
constexpr DisplayInfo kThree{3, true};

// ---- Readings and transitions ------------------------------------------------------------

TEST(DisplayReading, CountClampedAndMultiFromTheWholeNumber) {
  constexpr uint64_t u32max = std::numeric_limits<uint32_t>::max();
  struct Case {
    uint64_t screens;
    Reading reading;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {1, kOne},
      {2, kTwo},
      {u32max, DisplayInfo{uint32_t(u32max), true}},
      {u32max + 1, DisplayInfo{uint32_t(u32max), true}},
      {u32max + 2, DisplayInfo{uint32_t(u32max), true}},  // not 1 once truncated
  };
  for (const auto& c : cases) EXPECT_EQ(displays::reading_of(c.screens), c.reading) << c.screens;

  EXPECT_EQ(displays::count_of(std::nullopt), std::nullopt);
  EXPECT_EQ(displays::count_of(kTwo), 2u);
  EXPECT_EQ(displays::to_json(kTwo).dump(), R"({"count":2,"is_multi":true})");
  EXPECT_EQ(displays::to_json(kOne).dump(), R"({"count":1,"is_multi":false})");
}

TEST(DisplayTransition, EveryRowOfTheTable) {
  struct Case {
    const char* name;
    Reading last, reading, last_after;
    bool violation;
  };
  const Case cases[] = {
      {"none, none", std::nullopt, std::nullopt, std::nullopt, false},
      {"none, one", std::nullopt, kOne, kOne, false},
      {"none, several", std::nullopt, kTwo, kTwo, false},
      {"one, one", kOne, kOne, kOne, false},
      {"one, several", kOne, kThree, kThree, true},
      {"one, none", kOne, std::nullopt, kOne, false},
      {"several, one", kTwo, kOne, kOne, false},
      {"several, several", kTwo, kThree, kThree, false},
      {"several, none", kTwo, std::nullopt, kTwo, false},
  };
  for (const auto& c : cases) {
    auto t = displays::transition(c.last, c.reading);
    EXPECT_EQ(t.last_known, c.last_after) << c.name;
    EXPECT_EQ(t.violation, c.violation) << c.name;
  }
}

// Screen counts seen by successive passes of one loop (0: no reading) and the counts of the
// violations they raise.
TEST(DisplayTransition, SequencesOfPasses) {
  struct Case {
    const char* name;
    std::vector<uint32_t> passes;
    std::vector<uint32_t> violations;
  };
  const Case cases[] = {
      {"starting with two screens", {2, 2}, {}},
      {"unplug seen by a pass, then re-plug", {2, 1, 2}, {2}},
      {"unplug and re-plug between two passes", {2, 2, 2}, {}},
      {"one, missing, two", {1, 0, 2}, {2}},
      {"missing first reading, then two", {0, 2}, {}},
      {"two, missing, one, missing, two", {2, 0, 1, 0, 2}, {2}},
      {"two to three", {1, 2, 3}, {2}},
      {"three to one to two", {3, 1, 2}, {2}},
      {"one to three", {1, 3}, {3}},
      {"plugged twice", {1, 2, 1, 2}, {2, 2}},
      {"one screen throughout", {1, 1, 0, 1}, {}},
  };
  for (const auto& c : cases) {
    Reading last;
    std::vector<uint32_t> raised;
    for (uint32_t screens : c.passes) {
      auto reading = displays::reading_of(screens);
      auto t = displays::transition(last, reading);
      if (t.violation) raised.push_back(reading->count);
      last = t.last_known;
    }
    EXPECT_EQ(raised, c.violations) << c.name;
  }
}

TEST(DisplaySupervisor, LogLineOfEachWayALoopEnds) {
  EXPECT_EQ(displays::loop_end_line({}),
            "[displays] boucle terminée de façon inattendue — respawn");
  EXPECT_EQ(displays::loop_end_line(std::unexpected(std::string("index 3 hors limites"))),
            "[displays] boucle paniquée: \"index 3 hors limites\" — respawn");
  EXPECT_EQ(displays::loop_end_line(std::unexpected(std::string("deux\nlignes"))),
            "[displays] boucle paniquée: \"deux\\nlignes\" — respawn");
}

// ---- On the mock runtime -----------------------------------------------------------------

// The mock runtime with window "main", whose page listens to "lockdown://violation".
struct MockApp : testsupport::MockPage {
  MockApp() : MockPage({"lockdown://violation"}) {}
  std::vector<shell::Json> violations() const { return delivered(); }
};

// A screen list of `screens.load()` entries, counting its reads.
struct Screens {
  std::atomic<int> screens{1};
  std::atomic<int> reads{0};
  void install() {
    platform::set_screen_source(
        [this]() -> std::expected<std::vector<platform::Screen>, std::string> {
          ++reads;
          return std::vector<platform::Screen>(static_cast<size_t>(screens.load()));
        });
  }
};

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::reset();
    state::testing::reset();
    displays::loops.timing.reset();
    displays::screen_reader.reset();
  }
  void TearDown() override {
    stop_watchers();
    displays::loops.timing.reset();
    displays::screen_reader.reset();
    platform::testing::reset();
    state::testing::reset();
  }
  // Ends the loops while the UI thread goes on answering them.
  void stop_watchers() {
    auto stopped = std::async(std::launch::async, [] { return displays::loops.stop(10s); });
    while (stopped.wait_for(5ms) != std::future_status::ready)
      if (app_) app_->backend->pump();
    EXPECT_TRUE(stopped.get()) << "a watcher did not stop";
  }
  // Pumps the UI thread until `done` holds; false after `timeout`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return app_->backend->pump_until(done, timeout);
  }

  std::optional<MockApp> app_;
  Screens screens_;
};

TEST_F(DisplayTest, DetectReadsTheScreenListOnTheMainThread) {
  using Source = std::function<std::expected<std::vector<platform::Screen>, std::string>()>;
  struct Case {
    const char* name;
    Source source;
    Reading reading;
  };
  const Case cases[] = {
      {"no screen source", nullptr, std::nullopt},
      {"no list", [] { return std::unexpected(std::string("no display")); }, std::nullopt},
      {"empty list", [] { return std::vector<platform::Screen>{}; }, std::nullopt},
      {"one screen", [] { return std::vector<platform::Screen>(1); }, kOne},
      {"two screens", [] { return std::vector<platform::Screen>(2); }, kTwo},
  };
  testsupport::StderrCapture err;
  for (const auto& c : cases) {
    platform::set_screen_source(c.source);
    EXPECT_EQ(displays::detect(), c.reading) << c.name;
  }
  EXPECT_EQ(err.text(), "");
}

TEST_F(DisplayTest, DetectOffTheMainThreadLogsItsLineAndReadsNothing) {
  screens_.install();
  testsupport::StderrCapture err;
  Reading reading = kOne;
  std::thread([&] { reading = displays::detect(); }).join();
  EXPECT_EQ(reading, std::nullopt);
  EXPECT_EQ(screens_.reads.load(), 0);
  EXPECT_EQ(err.text(), "[displays] detect() hors main thread — état inconnu\n");
}

// detect_reliable from a worker; the test thread plays the UI thread. `started` comes first: it
// is taken before the worker begins its wait.
struct Worker {
  Clock::time_point started = Clock::now();
  std::future<Reading> reading;
  explicit Worker(const shell::AppHandle& app)
      : reading(std::async(std::launch::async, [app] { return displays::detect_reliable(app); })) {}
};

TEST_F(DisplayTest, DetectReliableCarriesTheUiThreadsAnswer) {
  app_.emplace();
  screens_.screens = 2;
  screens_.install();
  Worker worker(app_->handle);
  ASSERT_TRUE(pump_until([&] { return worker.reading.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(worker.reading.get(), kTwo);
}

TEST_F(DisplayTest, UiThreadBusyForMoreThanTwoSecondsGivesNoReadingAndLosesTheLateAnswer) {
  app_.emplace();
  screens_.install();
  testsupport::StderrCapture err;
  Worker worker(app_->handle);
  // The UI thread does not pump: the worker gives up after 2 s.
  ASSERT_EQ(worker.reading.wait_for(30s), std::future_status::ready);
  EXPECT_GE(Clock::now() - worker.started, displays::REPLY_WAIT);
  EXPECT_EQ(worker.reading.get(), std::nullopt);
  EXPECT_EQ(screens_.reads.load(), 0);
  // The late job still runs on the UI thread; its answer goes nowhere.
  EXPECT_EQ(app_->backend->pump(), 1u);
  EXPECT_EQ(screens_.reads.load(), 1);
  EXPECT_EQ(err.text(), "");
}

// That the dropped job ends the wait (rather than its time running out) is the shell's, checked
// there by the error the waiter gets; here, the worker reads nothing.
TEST_F(DisplayTest, DetectReliableJobDroppedUnrunEndsTheWaitAtOnce) {
  app_.emplace();
  screens_.install();
  Worker worker(app_->handle);
  while (app_->backend->pending_jobs() == 0) std::this_thread::sleep_for(1ms);
  app_->handle.exit(0);  // the loop ends and drops its queue
  ASSERT_EQ(worker.reading.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(worker.reading.get(), std::nullopt);
  EXPECT_EQ(screens_.reads.load(), 0);
  // Nothing can be posted any more: no reading.
  Worker after(app_->handle);
  ASSERT_EQ(after.reading.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(after.reading.get(), std::nullopt);
  EXPECT_EQ(app_->backend->pending_jobs(), 0u);
}

TEST_F(DisplayTest, DetectReliableOnTheUiThreadItselfRunsOutItsWait) {
  app_.emplace();
  screens_.install();
  auto started = Clock::now();
  EXPECT_EQ(displays::detect_reliable(app_->handle), std::nullopt);
  EXPECT_GE(Clock::now() - started, displays::REPLY_WAIT);
  EXPECT_EQ(app_->backend->pump(), 1u);  // the posted query runs only now
}

// The whole chain: supervisor, loop, detect_reliable over the mock's UI thread, violation.
TEST_F(DisplayTest, SecondScreenRaisesOneViolationInEveryMode) {
  using namespace state::mode;
  displays::loops.timing.set({.period = 20ms, .restart = displays::RESTART_DELAY});
  for (Mode mode : {Mode::Setup, Mode::Exam, Mode::PostExam}) {
    SCOPED_TRACE(wire_name(mode));
    state::testing::set_mode(mode);
    app_.emplace();
    screens_.screens = 1;
    screens_.install();
    testsupport::StderrCapture err;
    auto supervisor = runtime::spawn([h = app_->handle] { displays::watch_displays(h); });
    ASSERT_TRUE(pump_until([] { return state::health::displays() == 1; }));
    int reads = screens_.reads.load();
    ASSERT_TRUE(pump_until([&] { return screens_.reads.load() >= reads + 3; }));
    EXPECT_TRUE(app_->violations().empty());

    screens_.screens = 2;
    ASSERT_TRUE(pump_until([&] { return !app_->violations().empty(); }));
    EXPECT_EQ(state::health::displays(), 2u);
    reads = screens_.reads.load();
    ASSERT_TRUE(pump_until([&] { return screens_.reads.load() >= reads + 3; }));
    stop_watchers();
    ASSERT_TRUE(supervisor.join());

    auto violations = app_->violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0]["payload"]["kind"], "second_display_connected");
    EXPECT_EQ(violations[0]["payload"]["message"], "2 écrans détectés");
    std::string log = err.text();
    EXPECT_EQ(testsupport::count_of(log, "[lockdown] second écran branché: 2 écrans\n"), 1u) << log;
    EXPECT_EQ(testsupport::count_of(log,
                                    "[lockdown] violation ServerViolation { kind: "
                                    "\"second_display_connected\", message: \"2 écrans "
                                    "détectés\", timestamp_ms: "),
              1u)
        << log;
    EXPECT_EQ(testsupport::count_of(log, "[displays]"), 0u) << log;
  }
}

// A loop that dies leaves DISPLAYS unknown for the 2 s of the restart; the new loop's first
// reading already shows the second screen plugged in meanwhile, which is no violation.
TEST_F(DisplayTest, SupervisorRestartsADeadLoopAfterTwoSeconds) {
  app_.emplace();
  displays::loops.timing.set({.period = 20ms, .restart = displays::RESTART_DELAY});
  std::atomic<int> reads{0};
  displays::screen_reader.set([&](const shell::AppHandle&) -> Reading {
    int n = ++reads;
    if (n <= 3) return kOne;
    if (n == 4) runtime::panic("lecture impossible");
    return kTwo;
  });
  testsupport::StderrCapture err;
  auto supervisor = runtime::spawn([h = app_->handle] { displays::watch_displays(h); });

  const std::string died = "[displays] boucle paniquée: \"lecture impossible\" — respawn\n";
  auto deadline = Clock::now() + 10s;
  while (err.text().find(died) == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  auto logged = Clock::now();
  ASSERT_NE(err.text().find(died), std::string::npos) << err.text();
  while (state::health::displays() != DISPLAYS_UNKNOWN && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(state::health::displays(), DISPLAYS_UNKNOWN);
  // Unknown through the restart delay (a loaded machine only makes it longer) ...
  while (Clock::now() < logged + displays::RESTART_DELAY - 200ms) {
    ASSERT_EQ(state::health::displays(), DISPLAYS_UNKNOWN);
    std::this_thread::sleep_for(5ms);
  }
  // ... then the new loop's first reading.
  deadline = Clock::now() + 10s;
  while (state::health::displays() != 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(state::health::displays(), 2u);
  int seen = reads.load();
  while (reads.load() < seen + 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  stop_watchers();
  ASSERT_TRUE(supervisor.join());
  app_->backend->pump();
  EXPECT_TRUE(app_->violations().empty());
  EXPECT_EQ(testsupport::count_of(err.text(), "second écran"), 0u) << err.text();
  EXPECT_EQ(testsupport::count_of(err.text(), "respawn"), 1u) << err.text();
}

}  // namespace
