#include "lockdown/process_scanner/scan_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "lockdown/health/health.h"
#include "lockdown/mode/mode.h"
#include "lockdown/process_scanner/process_scanner.h"
#include "lockdown/violations/violations.h"
#include "runtime/runtime.h"
#include "sys/text.h"

namespace lockdown::process_scanner {
namespace {

using base::log_line;

// What one loop instance remembers between its passes.
struct LoopState {
  std::optional<std::string> forbidden;
  std::optional<std::string> capture_tool;
};

uint64_t now_ms() {
  commands::uint128 ms = commands::millis_since_epoch(std::chrono::system_clock::now());
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
}

#if VX_TEST_SEAMS
std::atomic<int64_t> g_period_ns{std::chrono::nanoseconds(SCAN_PERIOD).count()};
std::atomic<int64_t> g_restart_ns{std::chrono::nanoseconds(RESTART_DELAY).count()};
std::mutex g_test_mutex;
std::condition_variable g_test_cv;
std::function<bool()> g_before_pass;
uint64_t g_generation = 0;
int g_supervisors = 0;

runtime::Duration period() {
  return std::chrono::duration_cast<runtime::Duration>(std::chrono::nanoseconds(g_period_ns));
}
runtime::Duration restart_delay() {
  return std::chrono::duration_cast<runtime::Duration>(std::chrono::nanoseconds(g_restart_ns));
}

// The generation of the tests' stop_all that a loop or supervisor belongs to.
struct Lifetime {
  uint64_t generation;
  static Lifetime current() {
    std::lock_guard lock(g_test_mutex);
    return {g_generation};
  }
  bool ended() const {
    std::lock_guard lock(g_test_mutex);
    return generation != g_generation;
  }
  // Waits `d`, or less when stop_all ends this lifetime meanwhile.
  void sleep(runtime::Duration d) const {
    std::unique_lock lock(g_test_mutex);
    g_test_cv.wait_for(lock, d, [&] { return generation != g_generation; });
  }
  // The test hook's verdict for the next pass: false ends the loop.
  bool next_pass() const {
    std::function<bool()> hook;
    {
      std::lock_guard lock(g_test_mutex);
      if (generation != g_generation) return false;
      hook = g_before_pass;
    }
    return !hook || hook();
  }
};

// Counts a supervisor while it runs, for stop_all.
struct SupervisorCount {
  SupervisorCount() {
    std::lock_guard lock(g_test_mutex);
    ++g_supervisors;
  }
  ~SupervisorCount() {
    std::lock_guard lock(g_test_mutex);
    --g_supervisors;
    g_test_cv.notify_all();  // under the lock: stop_all returns only once this is done
  }
};
#else
constexpr runtime::Duration period() { return SCAN_PERIOD; }
constexpr runtime::Duration restart_delay() { return RESTART_DELAY; }

struct Lifetime {
  static constexpr Lifetime current() { return {}; }
  constexpr bool ended() const { return false; }
  constexpr bool next_pass() const { return true; }
  void sleep(runtime::Duration d) const { runtime::sleep_for(d); }
};
struct SupervisorCount {};
#endif

void scan_pass(shell::AppHandle& app, LoopState& state) {
  if (RESCAN_REQUESTED.exchange(false)) state = {};
  auto report = scan_once();
  if (!report) {
    log_line("[scanner] échec du scan: " + report.error());
    health::record_scan_failure();
    (void)app.emit(SCANNER_ERROR_EVENT, shell::Json(report.error()));
    return;
  }
  health::record_scan(now_ms(), report->unreadable);  // before any event of the pass

  Transition forbidden = forbidden_transition(state.forbidden, report->forbidden);
  if (auto* detected = std::get_if<Detected>(&forbidden)) {
    log_line("[lockdown] processus interdit détecté: " + detected->name);
    (void)app.emit(FORBIDDEN_PROCESS_EVENT, to_json(ForbiddenProcessEvent{detected->name}));
  } else if (std::holds_alternative<Cleared>(forbidden)) {
    log_line("[lockdown] plus de processus interdit");
    (void)app.emit(FORBIDDEN_CLEARED_EVENT, shell::Json());
  }
  state.forbidden = std::move(report->forbidden);

  if (mode::MODE.load() == mode::Mode::Exam) {
    Transition capture = forbidden_transition(state.capture_tool, report->capture_tool);
    if (auto* detected = std::get_if<Detected>(&capture))
      commands::push_native_violation(app, std::string(CAPTURE_VIOLATION_KIND),
                                      std::string(CAPTURE_VIOLATION_MESSAGE) + detected->name);
  }
  state.capture_tool = std::move(report->capture_tool);
}

void run_loop(shell::AppHandle& app, const Lifetime& lifetime) {
  LoopState state;
  while (lifetime.next_pass()) {
    scan_pass(app, state);
    lifetime.sleep(period());
  }
}

}  // namespace

shell::OrderedJson to_json(const ForbiddenProcessEvent& event) {
  return shell::OrderedJson{{"process", event.process}};
}

Transition forbidden_transition(const std::optional<std::string>& previous,
                                const std::optional<std::string>& current) {
  if (!current) return previous ? Transition(Cleared{}) : Transition(Unchanged{});
  if (previous && *previous == *current) return Unchanged{};
  return Detected{*current};
}

void scan_loop(shell::AppHandle app) { run_loop(app, Lifetime::current()); }

void watch_blacklist(shell::AppHandle app) {
  SupervisorCount counted;
  const Lifetime lifetime = Lifetime::current();
  while (!lifetime.ended()) {
    auto task = runtime::spawn([app, lifetime]() mutable { run_loop(app, lifetime); });
    auto ended = task.join();
    if (lifetime.ended()) break;
    if (!ended) {
      log_line("[scanner] boucle paniquée: " + sys::debug_quoted(ended.error()) + " — respawn");
      health::record_scan_failure();
      (void)app.emit(SCANNER_ERROR_EVENT, shell::Json("panic: " + ended.error()));
    } else {
      log_line("[scanner] boucle terminée de façon inattendue — respawn");
    }
    lifetime.sleep(restart_delay());
  }
}

#if VX_TEST_SEAMS
void testing::set_timing(const Timing& timing) {
  g_period_ns = timing.period.count();
  g_restart_ns = timing.restart_delay.count();
}

void testing::set_before_pass(std::function<bool()> hook) {
  std::lock_guard lock(g_test_mutex);
  g_before_pass = std::move(hook);
}

bool testing::stop_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_test_mutex);
  ++g_generation;
  g_test_cv.notify_all();
  return g_test_cv.wait_for(lock, limit, [] { return g_supervisors == 0; });
}
#endif

}  // namespace lockdown::process_scanner
