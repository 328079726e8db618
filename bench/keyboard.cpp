// The key monitor's decision per event, over a mix of key-downs and system-defined events.
#include <benchmark/benchmark.h>

#include <array>

#include "lockdown/keyboard/keyboard.h"
#include "state/mode/mode.h"
#include "state/mode_change/mode_change.h"

namespace {

constexpr uint64_t CMD = platform::FLAG_COMMAND;

const std::array<platform::Event, 8> kEvents = {{
    {platform::EVENT_KEY_DOWN, 0, 0, 0, 0},                        // a
    {platform::EVENT_KEY_DOWN, 0, 0, 13, CMD},                     // Cmd+W
    {platform::EVENT_KEY_DOWN, 0, 0, 53, 0},                       // Escape
    {platform::EVENT_KEY_DOWN, 0, 0, 96, 0},                       // F5
    {platform::EVENT_KEY_DOWN, 0, 0, 12, CMD},                     // Cmd+Q
    {platform::EVENT_SYSTEM_DEFINED, 8, int64_t{0} << 16, 0, 0},   // sound up
    {platform::EVENT_SYSTEM_DEFINED, 8, int64_t{23} << 16, 0, 0},  // illumination toggle
    {platform::EVENT_SYSTEM_DEFINED, 7, 0, 0, 0},                  // other subtype
}};

// One decision per iteration, reading the mode as the handler does.
void decide_mix(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const platform::Event& event = kEvents[i++ % kEvents.size()];
    auto verdict = lockdown::keyboard::decide(event, ::state::mode::current());
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecideInExam(benchmark::State& state) {
  (void)::state::mode_change::enter_exam();
  decide_mix(state);
}
void BM_DecideOutsideExam(benchmark::State& state) {
  (void)::state::mode_change::exit_exam();
  ::state::mode_change::reopen_after_exam();
  decide_mix(state);
}

BENCHMARK(BM_DecideInExam);
BENCHMARK(BM_DecideOutsideExam);

}  // namespace
