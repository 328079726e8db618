// The command table's dispatch on the mock runtime: a worker row's calls run off the UI thread on
// one worker of their command, one after another in call order, and their answers reach the page
// on the UI thread; a flood of them never holds up a UI row's call.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "runtime/runtime.h"
#include "shell/mock/mock.h"
#include "support/test_util.h"

namespace {

using commands::Command;
using commands::Outcome;
using commands::Thread;
using shell::Json;
using shell::Payload;

constexpr auto kLimit = std::chrono::seconds(20);

// A body's run: its gate and answer, and the thread it ran on.
struct Ran {
  std::string gate;
  std::string answer;
  std::thread::id thread;
  std::string thread_name;
};

// Gates that the bodies below wait on, opened by the test; and the bodies' runs, in start order.
struct Gates {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> open;
  bool all_open = false;
  std::vector<Ran> ran;

  void reset() {
    std::lock_guard lock(mutex);
    open.clear();
    all_open = false;
    ran.clear();
  }
  void open_gate(const std::string& name) {
    {
      std::lock_guard lock(mutex);
      open.insert(name);
    }
    changed.notify_all();
  }
  void open_all() {
    {
      std::lock_guard lock(mutex);
      all_open = true;
    }
    changed.notify_all();
  }
  std::optional<Ran> run_of(const std::string& gate) {
    std::lock_guard lock(mutex);
    for (const Ran& run : ran)
      if (run.gate == gate) return run;
    return std::nullopt;
  }
  std::vector<Ran> runs() {
    std::lock_guard lock(mutex);
    return ran;
  }
};
Gates g_gates;

// {"gate": name, "answer": value}: waits until the gate is open, then answers the value.
Outcome gated(shell::AppHandle&, const Command&, const Payload& payload) {
  const Json& args = std::get<Json>(payload);
  const std::string gate = args["gate"];
  const std::string answer = args["answer"].dump();
  std::unique_lock lock(g_gates.mutex);
  g_gates.ran.push_back({gate, answer, std::this_thread::get_id(), runtime::thread_name()});
  bool opened = g_gates.changed.wait_for(
      lock, kLimit, [&] { return g_gates.all_open || g_gates.open.contains(gate); });
  if (!opened) return std::unexpected("gate " + gate + " never opened");
  return answer;
}

Outcome quick(shell::AppHandle&, const Command&, const Payload&) { return "\"quick\""; }

// {"how": "panic" | "throw" | anything else}: panics, throws or answers "fine".
Outcome breaks(shell::AppHandle&, const Command&, const Payload& payload) {
  const std::string how = std::get<Json>(payload)["how"];
  if (how == "panic") runtime::panic("the body broke");
  if (how == "throw") throw std::runtime_error("the body threw");
  return "\"fine\"";
}

constexpr Command TABLE[] = {
    {"slow", "", Thread::Worker, gated},
    {"other", "", Thread::Worker, gated},
    {"quick", "", Thread::Ui, quick},
    {"breaks", "", Thread::Worker, breaks},
};

// One call's answer as the page gets it, with the thread it came on and its rank among the
// answers.
struct Answer {
  bool ok = false;
  std::string text;
  std::thread::id thread;
  int rank = 0;
};
using Slot = std::shared_ptr<std::optional<Answer>>;

class CommandsOnWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    g_gates.reset();
    auto built = shell::Builder(backend_).build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    app_->start(nullptr);
    handle_ = app_->handle();
  }

  // Every body ends before the application goes, and so do the workers.
  void TearDown() override {
    g_gates.open_all();
    for (const auto& settled : settled_)
      EXPECT_TRUE(testsupport::wait_until([&] { return settled->load(); }, kLimit));
    EXPECT_TRUE(commands::testing::stop_workers(kLimit));
    EXPECT_TRUE(tasks_.wait_ended(kLimit)) << "a worker outlived its test";
  }

  // Starts a call of TABLE's `command`; its answer lands in the returned slot (UI thread).
  Slot call(const std::string& command, Json args = {}) {
    auto slot = std::make_shared<std::optional<Answer>>();
    shell::Invoke invoke{
        command,
        std::move(args),
        {"main", "main", "https://exam.example/"},
        settles(backend_->responder([this, slot](bool ok, std::string text) {
          *slot = Answer{ok, std::move(text), std::this_thread::get_id(), answers_++};
        }))};
    EXPECT_TRUE(commands::invoke_from(TABLE, handle_, invoke));
    return slot;
  }
  Slot call_gated(const std::string& command, const std::string& gate, const Json& answer) {
    return call(command, {{"gate", gate}, {"answer", answer}});
  }

  // `page` as the command's responder, with a flag in settled_ raised when the command settles
  // it, before the page's answer is delivered or dropped.
  shell::Responder settles(shell::Responder page) {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    settled_.push_back(settled);
    return shell::Responder([settled, page](bool ok, std::string text) {
      settled->store(true);
      if (ok)
        page.resolve_json_text(std::move(text));
      else
        page.reject(std::move(text));
    });
  }

  bool answered(const Slot& slot) {
    return backend_->pump_until([&] { return slot->has_value(); }, kLimit);
  }
  bool all_answered(const std::vector<Slot>& slots) {
    return backend_->pump_until(
        [&] {
          for (const auto& slot : slots)
            if (!slot->has_value()) return false;
          return true;
        },
        kLimit);
  }
  static bool body_started(const std::string& gate) {
    return testsupport::wait_until([&] { return g_gates.run_of(gate).has_value(); }, kLimit);
  }

  runtime::testing::TaskWatch tasks_;
  std::shared_ptr<shell::mock::MockBackend> backend_ = std::make_shared<shell::mock::MockBackend>();
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
  std::vector<std::shared_ptr<std::atomic<bool>>> settled_;  // one per call, in order
  int answers_ = 0;
  const std::thread::id ui_ = std::this_thread::get_id();
};

// The handler returns before the worker's body ends; a Ui row called meanwhile answers at once.
TEST_F(CommandsOnWorkers, AWorkerBodyRunsOffTheUiThreadAndAnswersOnIt) {
  auto slow = call_gated("slow", "a", {{"n", 1}});
  EXPECT_FALSE(slow->has_value());
  ASSERT_TRUE(body_started("a"));
  EXPECT_NE(g_gates.run_of("a")->thread, ui_);

  auto fast = call("quick");
  ASSERT_TRUE(fast->has_value()) << "a Ui row answers before the handler returns";
  EXPECT_EQ((*fast)->text, "\"quick\"");
  backend_->pump();
  EXPECT_FALSE(slow->has_value()) << "the worker is still in its body";

  g_gates.open_gate("a");
  ASSERT_TRUE(answered(slow));
  EXPECT_TRUE((*slow)->ok);
  EXPECT_EQ((*slow)->text, R"({"n":1})");
  EXPECT_EQ((*slow)->thread, ui_) << "the answer reaches the page on the UI thread";
}

// Four calls of one worker row: the second body starts only once the first has ended, even with
// the later gates open, and each call gets its own answer, in call order, from the one thread
// named after the command. A second worker command runs beside it meanwhile.
TEST_F(CommandsOnWorkers, CallsOfOneCommandRunOneAfterAnotherOnItsWorker) {
  const std::vector<std::string> gates = {"g0", "g1", "g2", "g3"};
  std::vector<Slot> slots;
  for (const auto& gate : gates) slots.push_back(call_gated("slow", gate, gate));
  ASSERT_TRUE(body_started("g0"));
  for (size_t i = gates.size(); i-- > 1;) g_gates.open_gate(gates[i]);

  auto other = call_gated("other", "o", "o");
  ASSERT_TRUE(body_started("o")) << "another command's worker is not held by this one";
  g_gates.open_gate("o");
  ASSERT_TRUE(answered(other));
  EXPECT_EQ((*other)->text, R"("o")");
  for (const auto& slot : slots) EXPECT_FALSE(slot->has_value());
  EXPECT_FALSE(g_gates.run_of("g1")) << "the first call's body has not ended";

  g_gates.open_gate("g0");
  ASSERT_TRUE(all_answered(slots));
  for (size_t i = 0; i < gates.size(); ++i) {
    SCOPED_TRACE(gates[i]);
    EXPECT_TRUE((*slots[i])->ok);
    EXPECT_EQ((*slots[i])->text, Json(gates[i]).dump());
    EXPECT_EQ((*slots[i])->rank, (*other)->rank + 1 + static_cast<int>(i));
  }
  std::vector<std::string> started;
  std::set<std::thread::id> threads;
  for (const Ran& run : g_gates.runs()) {
    EXPECT_EQ(run.thread_name, run.gate == "o" ? "other" : "slow") << run.gate;
    if (run.gate == "o") {
      EXPECT_NE(run.thread, g_gates.run_of("g0")->thread);
      continue;
    }
    started.push_back(run.gate);
    threads.insert(run.thread);
  }
  EXPECT_EQ(started, gates) << "bodies start in call order";
  EXPECT_EQ(threads.size(), 1u) << "one worker for all the calls of a command";
  EXPECT_FALSE(threads.contains(ui_));
}

// A flood of pending worker calls does not hold up a Ui row's call sent after it; every flood
// call then settles with its own answer, in call order.
TEST_F(CommandsOnWorkers, AQuickCallAnswersDuringAFloodThatThenSettlesInOrder) {
  constexpr int kFlood = 3000;
  std::vector<Slot> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(call_gated("slow", "flood", i));
  auto fast = call("quick");
  ASSERT_TRUE(fast->has_value()) << "a Ui row answers before the handler returns";
  EXPECT_EQ((*fast)->text, "\"quick\"");
  backend_->pump();
  int settled = 0;
  for (const auto& slot : flood) settled += slot->has_value();
  EXPECT_LT(settled, kFlood / 2) << "most of the flood is still pending";

  g_gates.open_gate("flood");
  ASSERT_TRUE(all_answered(flood));
  const auto runs = g_gates.runs();
  ASSERT_EQ(runs.size(), flood.size());
  for (int i = 0; i < kFlood; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE((*flood[i])->ok);
    ASSERT_EQ((*flood[i])->text, std::to_string(i));
    ASSERT_EQ((*flood[i])->rank, i + 1) << "after the quick call, in call order";
    ASSERT_EQ(runs[i].answer, std::to_string(i));
    ASSERT_EQ(runs[i].thread, runs[0].thread);
  }
  EXPECT_EQ(runs[0].thread_name, "slow");
}

// A worker body that panics or throws still settles its call, with the panic's description; the
// panic hook reports it on the worker, and the worker goes on with the next call.
TEST_F(CommandsOnWorkers, ABodyThatPanicsSettlesTheCallWithTheDescription) {
  struct RecordedPanics {
    runtime::PanicHook previous = runtime::take_panic_hook();
    std::mutex mutex;
    std::vector<std::string> reports;
    RecordedPanics() {
      runtime::set_panic_hook([this](const runtime::PanicInfo& info) {
        std::lock_guard lock(mutex);
        reports.push_back(info.thread + ": " + info.message);
      });
    }
    ~RecordedPanics() { runtime::set_panic_hook(std::move(previous)); }
  } panics;
  struct Case {
    std::string how;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {{"panic", false, "the body broke"},
                                   {"throw", false, "the body threw"},
                                   {"answer", true, "\"fine\""}};
  std::vector<Slot> slots;
  for (const Case& c : cases) slots.push_back(call("breaks", {{"how", c.how}}));
  ASSERT_TRUE(all_answered(slots));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].how);
    EXPECT_EQ((*slots[i])->ok, cases[i].ok);
    EXPECT_EQ((*slots[i])->text, cases[i].text);
    EXPECT_EQ((*slots[i])->thread, ui_);
  }
  std::lock_guard lock(panics.mutex);
  EXPECT_EQ(panics.reports,
            (std::vector<std::string>{"breaks: the body broke", "breaks: the body threw"}))
      << "reported on the worker, named after its command";
}

// The call whose worker cannot start is rejected unrun; the next call starts the worker.
TEST_F(CommandsOnWorkers, AWorkerThatCannotStartRejectsTheCallWithTheSystemText) {
  runtime::testing::refuse_thread_starts(1);
  auto refused = call_gated("slow", "never", 1);
  ASSERT_TRUE(answered(refused));
  EXPECT_FALSE((*refused)->ok);
  EXPECT_EQ((*refused)->text, runtime::os_error(EAGAIN));
  EXPECT_FALSE(g_gates.run_of("never")) << "the body never ran";

  g_gates.open_gate("next");
  auto next = call_gated("slow", "next", 2);
  ASSERT_TRUE(answered(next));
  EXPECT_TRUE((*next)->ok);
  EXPECT_EQ((*next)->text, "2");
}

// The loop ends while a worker is in its body and another call waits behind it: their late
// answers are dropped, nothing runs for them.
TEST_F(CommandsOnWorkers, ALateAnswerAfterTheLoopEndedDoesNothing) {
  auto running = call_gated("slow", "late", 1);
  auto queued = call_gated("slow", "later", 2);
  ASSERT_TRUE(body_started("late"));
  handle_.exit(0);
  ASSERT_EQ(backend_->quit_code(), 0);
  g_gates.open_all();
  ASSERT_TRUE(testsupport::wait_until([&] { return settled_.back()->load(); }, kLimit));
  EXPECT_TRUE(settled_.front()->load());
  EXPECT_EQ(backend_->pump(), 0u);
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(queued->has_value());
}

}  // namespace
