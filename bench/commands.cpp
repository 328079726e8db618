// Calls of worker commands on the mock runtime, dispatched by the UI thread through
// commands::invoke_from, answered by the command's worker and delivered by the UI thread's pump.
//
// - BM_QuickCallDuring{Gated,Busy}Flood: the round trip of a Thread::Ui call sent after 3,000
//   calls of a worker command, from the first flood call's dispatch to the quick call's answer.
//   The flood's body either waits on a gate opened once the quick call has answered, or takes
//   200 µs, as a quick tool run does.
// - BM_AnswerBehindBusyCalls: the answer time of a worker call sent behind 3,000 pending calls of
//   its command, the first of them in a run already started, whose body takes 200 µs: from the
//   call's dispatch to its answer.
// - BM_AnswerBehindHeldCalls: the same behind 5 pending calls, whose body is held until a time
//   bound of 50 ms: a hung tool that the tool runner kills at its bound (10 s in the client),
//   shortened so that the benchmark stays quick.
//
// The calls still pending settle, untimed, before the next iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "shell/mock/mock.h"

namespace {

using commands::Command;
using commands::Outcome;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 3000;
constexpr int kHeldBehind = 5;
constexpr auto kBodyTime = std::chrono::microseconds(200);
constexpr auto kHeldBound = std::chrono::milliseconds(50);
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
std::atomic<int> g_runs_started{0};  // runs of the busy and held bodies

// Opens the gate when it goes, however the benchmark ends, so that no body stays held; made after
// the application, so that the bodies are let go before the application ends.
struct OpenAtEnd {
  ~OpenAtEnd() { g_gate.set(true); }
};

Outcome gated(shell::AppHandle&) {
  std::unique_lock lock(g_gate.mutex);
  g_gate.opened.wait(lock, [] { return g_gate.open; });
  return "null";
}

Outcome held_until_bound(shell::AppHandle&) {
  ++g_runs_started;
  std::unique_lock lock(g_gate.mutex);
  g_gate.opened.wait_for(lock, kHeldBound, [] { return g_gate.open; });
  return "null";
}

Outcome busy(shell::AppHandle&) {
  ++g_runs_started;
  std::this_thread::sleep_for(kBodyTime);
  return "null";
}

Outcome quick(shell::AppHandle&, const Command&, const shell::Payload&) { return "null"; }

constexpr Command TABLE[] = {
    {"bench_gated", gated},
    {"bench_busy", busy},
    {"bench_held", held_until_bound},
    {"bench_quick", "", quick},
};

// A mock application whose UI thread is the benchmark's, and the calls it sends.
struct Bench {
  std::shared_ptr<shell::mock::MockBackend> backend = std::make_shared<shell::mock::MockBackend>();
  std::optional<shell::App> app;
  shell::AppHandle handle;

  std::optional<std::string> start() {
    auto built = shell::Builder(backend).build();
    if (!built) return built.error();
    app.emplace(std::move(*built));
    app->start(nullptr);
    handle = app->handle();
    return std::nullopt;
  }
  ~Bench() {
    if (app) handle.exit(0);
  }

  void send(const std::string& name, std::function<void(bool, std::string)> answer) {
    shell::Invoke call{name,
                       shell::Json::object(),
                       {"main", "main", "https://exam.example/"},
                       backend->responder(std::move(answer))};
    commands::invoke_from(TABLE, handle, call);
  }
  // Sends `count` calls of `name`; `settled` grows as they are answered.
  std::shared_ptr<int> send_many(const std::string& name, int count,
                                 std::shared_ptr<int> settled = std::make_shared<int>(0)) {
    for (int i = 0; i < count; ++i) send(name, [settled](bool, std::string) { ++*settled; });
    return settled;
  }
  bool pump_until(const std::function<bool()>& done) {
    return backend->pump_until(done,
                               std::chrono::duration_cast<std::chrono::milliseconds>(kSettleLimit));
  }
};

// `command` 3,000 times, then the quick call; the flood's gate opens once the quick call has
// answered.
void flood_then_quick(benchmark::State& state, const std::string& command) {
  Bench bench;
  if (auto failed = bench.start()) return state.SkipWithError(failed->c_str());
  OpenAtEnd open_at_end;
  int failed = 0;
  for (auto _ : state) {
    g_gate.set(false);
    std::optional<Clock::time_point> answered;
    const auto start = Clock::now();
    auto settled = bench.send_many(command, kFlood);
    bench.send("bench_quick", [&](bool, std::string) { answered = Clock::now(); });
    if (!answered) return state.SkipWithError("the quick call did not answer at once");
    state.SetIterationTime(std::chrono::duration<double>(*answered - start).count());

    g_gate.set(true);
    if (!bench.pump_until([&] { return *settled == kFlood; })) ++failed;
  }
  if (failed) state.SkipWithError("the flood did not settle");
}

// `pending` calls of `command`, the first of them in a run that has started, then one more,
// timed from its dispatch to its answer.
void answer_behind(benchmark::State& state, const std::string& command, int pending) {
  Bench bench;
  if (auto failed = bench.start()) return state.SkipWithError(failed->c_str());
  g_gate.set(false);
  OpenAtEnd open_at_end;
  int failed = 0;
  for (auto _ : state) {
    const int runs = g_runs_started;
    auto settled = bench.send_many(command, 1);
    if (!bench.pump_until([&] { return g_runs_started != runs; })) {
      ++failed;
      break;
    }
    bench.send_many(command, pending - 1, settled);
    std::optional<Clock::time_point> answered;
    const auto start = Clock::now();
    bench.send(command, [&](bool, std::string) { answered = Clock::now(); });
    if (!bench.pump_until([&] { return answered.has_value(); })) {
      ++failed;
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*answered - start).count());
    if (!bench.pump_until([&] { return *settled == pending; })) ++failed;
  }
  if (failed) state.SkipWithError("the calls did not settle");
}

double min_of(const std::vector<double>& v) { return *std::ranges::min_element(v); }
double max_of(const std::vector<double>& v) { return *std::ranges::max_element(v); }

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

// One iteration per repetition: the median and the range are over the repetitions.
void repeated(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(15)
      ->ComputeStatistics("min", min_of)
      ->ComputeStatistics("max", max_of)
      ->ReportAggregatesOnly(true);
}

void BM_AnswerBehindBusyCalls(benchmark::State& state) {
  answer_behind(state, "bench_busy", kFlood);
}
BENCHMARK(BM_AnswerBehindBusyCalls)->Apply(repeated);

void BM_AnswerBehindHeldCalls(benchmark::State& state) {
  answer_behind(state, "bench_held", kHeldBehind);
}
BENCHMARK(BM_AnswerBehindHeldCalls)->Apply(repeated);

}  // namespace
