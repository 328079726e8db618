// The permission gate's check of one page call, as the shell makes it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "config/context.h"

namespace {

const shell::Permissions& permissions() {
  static const shell::Permissions p = [] {
    auto ctx = config::build_app_context();
    if (!ctx) {
      std::fprintf(stderr, "application context: %s\n", ctx.error().c_str());
      std::exit(1);
    }
    return ctx->permissions;
  }();
  return p;
}

void check(benchmark::State& state, shell::CallOrigin origin, std::string command, bool admit) {
  const auto& p = permissions();
  if (p.admits(origin, command) != admit) {
    state.SkipWithError("unexpected verdict");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(p.admits(origin, command));
}

const std::string kExam(settings::EXAM_PLATFORM_ORIGIN);
const std::string kDev(settings::DEV_SERVER_ORIGIN);

}  // namespace

// Admitted by the first entry (local content).
BENCHMARK_CAPTURE(check, admitted_exam_platform,
                  shell::CallOrigin{"main", "main", kExam + "/exam/42?step=3#q7"},
                  "enter_exam_mode", true);
// Admitted by the last context of a run (the development server).
BENCHMARK_CAPTURE(check, admitted_dev_server, shell::CallOrigin{"main", "main", kDev + "/"},
                  "exit_exam_mode", true);
// Refused after a pass over all eight entries.
BENCHMARK_CAPTURE(check, refused_origin,
                  shell::CallOrigin{"main", "main", "https://127.0.0.1:18443/exam"},
                  "enter_exam_mode", false);
// Refused after a pass over sixteen entries (a command granted twice).
BENCHMARK_CAPTURE(check, refused_origin_16_entries,
                  shell::CallOrigin{"main", "main", "https://unlisted.example/"}, "vx.event.listen",
                  false);
BENCHMARK_CAPTURE(check, refused_window, shell::CallOrigin{"other", "other", kExam + "/"},
                  "enter_exam_mode", false);
BENCHMARK_CAPTURE(check, refused_unknown_command, shell::CallOrigin{"main", "main", kExam + "/"},
                  "vx.window.close", false);
