#include "lockdown/process_scanner/scan_loop.h"

#include <cstdio>
#include <utility>

#include "base/log.h"
#include "lockdown/process_scanner/process_scanner.h"
#include "runtime/runtime.h"
#include "runtime/supervisor.h"
#include "state/health/health.h"
#include "state/mode/mode.h"
#include "state/violations/violations.h"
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
  ::state::violations::uint128 ms =
      ::state::violations::millis_since_epoch(std::chrono::system_clock::now());
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
}

void scan_pass(shell::AppHandle& app, LoopState& state) {
  if (take_rescan_request()) state = {};
  auto report = scan_once();
  if (!report) {
    log_line("[scanner] échec du scan: " + report.error());
    ::state::health::record_scan_failure();
    (void)app.emit(SCANNER_ERROR_EVENT, shell::Json(report.error()));
    return;
  }
  ::state::health::record_scan(now_ms(), report->unreadable);  // before any event of the pass

  Transition forbidden = forbidden_transition(state.forbidden, report->forbidden);
  if (auto* detected = std::get_if<Detected>(&forbidden)) {
    log_line("[lockdown] processus interdit détecté: " + detected->name);
    (void)app.emit(FORBIDDEN_PROCESS_EVENT, to_json(ForbiddenProcessEvent{detected->name}));
  } else if (std::holds_alternative<Cleared>(forbidden)) {
    log_line("[lockdown] plus de processus interdit");
    (void)app.emit(FORBIDDEN_CLEARED_EVENT, shell::Json());
  }
  state.forbidden = std::move(report->forbidden);

  if (::state::mode::current() == ::state::mode::Mode::Exam) {
    Transition capture = forbidden_transition(state.capture_tool, report->capture_tool);
    if (auto* detected = std::get_if<Detected>(&capture))
      ::state::violations::push_native_violation(
          app, std::string(CAPTURE_VIOLATION_KIND),
          std::string(CAPTURE_VIOLATION_MESSAGE) + detected->name);
  }
  state.capture_tool = std::move(report->capture_tool);
}

void run_loop(shell::AppHandle app, const runtime::Lifetime& lifetime) {
  LoopState state;
  while (!lifetime.ended()) {
    if (const auto& hook = before_pass.get(); hook && !hook()) return;
    scan_pass(app, state);
    if (!lifetime.sleep(loops.timing.get().period)) return;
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

void scan_loop(shell::AppHandle app) { run_loop(std::move(app), runtime::Lifetime(loops)); }

void watch_blacklist(shell::AppHandle app) {
  runtime::supervise(
      loops, [app](const runtime::Lifetime& lifetime) { run_loop(app, lifetime); },
      [app](const runtime::Task<void>::Outcome& ended) {
        if (!ended) {
          log_line("[scanner] boucle paniquée: " + sys::debug_quoted(ended.error()) + " — respawn");
          ::state::health::record_scan_failure();
          (void)app.emit(SCANNER_ERROR_EVENT, shell::Json("panic: " + ended.error()));
        } else {
          log_line("[scanner] boucle terminée de façon inattendue — respawn");
        }
      });
}

}  // namespace lockdown::process_scanner
