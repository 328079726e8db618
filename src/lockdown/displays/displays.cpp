/*
 * Watches the screen count from a supervised background loop: each pass asks screen_reader for a
 * reading, stores its count in the health record and passes it to transition, which raises a
 * violation only on a change from one screen to several. A pass with no reading keeps the last
 * known reading. detect runs on the main thread, and detect_reliable posts it there and waits.
 */
#include "lockdown/displays/displays.h"

#include <cstdio>
#include <limits>

#include "base/log.h"
#include "lockdown/displays/macos.h"
#include "runtime/supervisor.h"
#include "state/health/health.h"
#include "state/violations/violations.h"
#include "sys/text.h"

namespace lockdown::displays {
namespace {

using base::log_line;

void report_second_display(shell::AppHandle& app, uint32_t screens) {
  std::string n = std::to_string(screens);
  log_line("[lockdown] second écran branché: " + n + " écrans");
  state::violations::push_native_violation(app, std::string(VIOLATION_KIND),
                                           n + " écrans détectés");
}

void run_loop(shell::AppHandle app, const runtime::Lifetime& lifetime) {
  // Starts empty, so the first reading never raises a violation, even with several screens.
  std::optional<DisplayInfo> last_known;
  do {
    auto reading = screen_reader.get()(app);
    state::health::record_displays(count_of(reading));
    auto next = transition(last_known, reading);
    // reading is present here, because transition sets violation only for a present reading.
    if (next.violation) report_second_display(app, reading->count);
    last_known = next.last_known;
  } while (lifetime.sleep(loops.timing.get().period));
}

}  // namespace

shell::OrderedJson to_json(const DisplayInfo& info) {
  return shell::OrderedJson{{"count", info.count}, {"is_multi", info.is_multi}};
}

std::optional<DisplayInfo> reading_of(uint64_t screens) {
  if (screens == 0) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // 0 gives none, 1 gives {1, false}, and 5000000000 gives {4294967295, true}.
  return DisplayInfo{static_cast<uint32_t>(screens > kMax ? kMax : screens), screens != 1};
}

std::optional<uint64_t> count_of(const std::optional<DisplayInfo>& reading) {
  if (!reading) return std::nullopt;
  return reading->count;
}

Transition transition(const std::optional<DisplayInfo>& last_known,
                      const std::optional<DisplayInfo>& reading) {
  // A missing reading keeps the last one, so one screen, no reading, then two screens still raises
  // a violation.
  if (!reading) return {last_known, false};
  bool from_one = last_known && !last_known->is_multi;
  // Several screens followed by several screens raises nothing again.
  return {reading, from_one && reading->is_multi};
}

std::string loop_end_line(const runtime::Task<void>::Outcome& outcome) {
  if (outcome) return "[displays] boucle terminée de façon inattendue — respawn";
  return "[displays] boucle paniquée: " + sys::debug_quoted(outcome.error()) + " — respawn";
}

std::optional<DisplayInfo> detect() {
  if (!macos::on_main_thread()) {
    log_line("[displays] detect() hors main thread — état inconnu");
    return std::nullopt;
  }
  auto screens = macos::screen_count();
  if (!screens) return std::nullopt;
  return reading_of(*screens);
}

std::optional<DisplayInfo> detect_reliable(const shell::AppHandle& app) {
  // value_or flattens a job that failed or answered late into no reading.
  return app.invoke_for(detect, REPLY_WAIT).value_or(std::nullopt);
}

void watch_displays(shell::AppHandle app) {
  runtime::supervise(
      loops, [app](const runtime::Lifetime& lifetime) { run_loop(app, lifetime); },
      [](const runtime::Task<void>::Outcome& outcome) {
        log_line(loop_end_line(outcome));
        // Between the end of a loop and its restart the count reads as unknown.
        state::health::record_displays(std::nullopt);
      });
}

}  // namespace lockdown::displays
