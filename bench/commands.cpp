// The round trip of a UI call during a flood of worker calls, on the mock runtime: the UI thread
// dispatches 3,000 calls of a worker command through commands::invoke_from, then one Thread::Ui
// call; the figure is the time from the first flood call's dispatch to the quick call's answer.
// The flood's bodies either wait on a gate opened once the quick call has answered, or each take
// a little time, as a tool run does. The flood settles, untimed, before the next iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/commands.h"
#include "shell/mock/mock.h"

namespace {

using commands::Command;
using commands::Outcome;
using commands::Thread;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 3000;
constexpr auto kBodyTime = std::chrono::microseconds(200);
constexpr auto kSettleLimit = std::chrono::minutes(5);

struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void set(bool to) {
    {
      std::lock_guard lock(mutex);
      open = to;
    }
    opened.notify_all();
  }
};
Gate g_gate;

Outcome gated(shell::AppHandle&, const Command&, const shell::Payload&) {
  std::unique_lock lock(g_gate.mutex);
  g_gate.opened.wait(lock, [] { return g_gate.open; });
  return "null";
}

Outcome busy(shell::AppHandle&, const Command&, const shell::Payload&) {
  std::this_thread::sleep_for(kBodyTime);
  return "null";
}

Outcome quick(shell::AppHandle&, const Command&, const shell::Payload&) { return "null"; }

constexpr Command TABLE[] = {
    {"bench_gated", "", Thread::Worker, gated},
    {"bench_busy", "", Thread::Worker, busy},
    {"bench_quick", "", Thread::Ui, quick},
};

// `command` 3,000 times, then the quick call; the flood's gate opens once the quick call has
// answered.
void flood_then_quick(benchmark::State& state, const std::string& command) {
  auto backend = std::make_shared<shell::mock::MockBackend>();
  auto app = shell::Builder(backend).build();
  if (!app) return state.SkipWithError(app.error().c_str());
  app->start(nullptr);
  shell::AppHandle handle = app->handle();
  auto send = [&](const std::string& name, std::function<void(bool, std::string)> answer) {
    shell::Invoke call{name,
                       shell::Json::object(),
                       {"main", "main", "https://exam.example/"},
                       backend->responder(std::move(answer))};
    commands::invoke_from(TABLE, handle, call);
  };
  int failed = 0;
  for (auto _ : state) {
    g_gate.set(false);
    auto settled = std::make_shared<int>(0);
    std::optional<Clock::time_point> answered;
    const auto start = Clock::now();
    for (int i = 0; i < kFlood; ++i) send(command, [settled](bool, std::string) { ++*settled; });
    send("bench_quick", [&](bool, std::string) { answered = Clock::now(); });
    if (!answered) return state.SkipWithError("the quick call did not answer at once");
    state.SetIterationTime(std::chrono::duration<double>(*answered - start).count());

    g_gate.set(true);
    if (!backend->pump_until([&] { return *settled == kFlood; },
                             std::chrono::duration_cast<std::chrono::milliseconds>(kSettleLimit)))
      ++failed;
  }
  if (failed) state.SkipWithError("the flood did not settle");
  handle.exit(0);
}

void BM_QuickCallDuringGatedFlood(benchmark::State& state) {
  flood_then_quick(state, "bench_gated");
}
BENCHMARK(BM_QuickCallDuringGatedFlood)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

void BM_QuickCallDuringBusyFlood(benchmark::State& state) { flood_then_quick(state, "bench_busy"); }
BENCHMARK(BM_QuickCallDuringBusyFlood)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

}  // namespace
