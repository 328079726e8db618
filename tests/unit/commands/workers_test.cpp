// The command table's dispatch on the mock runtime: a worker row's calls are answered off the UI
// thread by runs of its body on one worker of their command, each run settling every call
// waiting when it starts, in call order; their answers reach the page on the UI thread; a flood
// of them never holds up a UI row's call.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "commands/commands.h"
#include "runtime/runtime.h"
#include "shell/mock/mock.h"
#include "support/test_util.h"

namespace {

using commands::Command;
using commands::Outcome;
using shell::Json;
using shell::Payload;

constexpr auto kLimit = std::chrono::seconds(20);

// A worker row takes no argument: it has no argument key, and its body no payload to read.
static_assert(
    !std::is_constructible_v<Command, std::string_view, std::string_view, commands::WorkerBody>);
static_assert(!std::is_constructible_v<Command, std::string_view, commands::Body>);

// One run of a body: its command, its number among the command's runs, its thread.
struct Ran {
  std::string command;
  int run = 0;
  std::thread::id thread;
  std::string thread_name;
};

// The runs of the worker bodies below. Each run is counted when it starts and waits until the
// test lets it end; it then answers `"{command} run {n}"`, or fails as `how` says.
struct Runs {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> allowed;  // per command: how many runs may end
  bool all_allowed = false;
  std::string how = "answer";  // "answer", "error", "panic" or "throw"
  std::vector<Ran> ran;        // in start order

  void reset() {
    std::lock_guard lock(mutex);
    allowed.clear();
    all_allowed = false;
    how = "answer";
    ran.clear();
  }
  void allow(const std::string& command, int runs) {
    {
      std::lock_guard lock(mutex);
      allowed[command] = runs;
    }
    changed.notify_all();
  }
  void allow_all() {
    {
      std::lock_guard lock(mutex);
      all_allowed = true;
    }
    changed.notify_all();
  }
  void fail_as(const std::string& way) {
    std::lock_guard lock(mutex);
    how = way;
  }
  int count(const std::string& command) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const Ran& r : ran) n += r.command == command;
    return n;
  }
  std::vector<Ran> runs() {
    std::lock_guard lock(mutex);
    return ran;
  }
};
Runs g_runs;

Outcome held(const std::string& command) {
  std::unique_lock lock(g_runs.mutex);
  int run = 1;
  for (const Ran& r : g_runs.ran) run += r.command == command;
  g_runs.ran.push_back({command, run, std::this_thread::get_id(), runtime::thread_name()});
  const std::string name = command + " run " + std::to_string(run);
  const bool may_end = g_runs.changed.wait_for(
      lock, kLimit, [&] { return g_runs.all_allowed || g_runs.allowed[command] >= run; });
  if (!may_end) return std::unexpected(name + " never allowed to end");
  const std::string how = g_runs.how;
  lock.unlock();
  if (how == "error") return std::unexpected(name + " failed");
  if (how == "panic") runtime::panic(name + " broke");
  if (how == "throw") throw std::runtime_error(name + " threw");
  return Json(name).dump();
}

Outcome slow(shell::AppHandle&) { return held("slow"); }
Outcome other(shell::AppHandle&) { return held("other"); }
Outcome quick(shell::AppHandle&, const Command&, const Payload&) { return "\"quick\""; }

constexpr Command TABLE[] = {
    {"slow", slow},
    {"other", other},
    {"quick", "", quick},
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
    g_runs.reset();
    auto built = shell::Builder(backend_).build();
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(*built));
    app_->start(nullptr);
    handle_ = app_->handle();
  }

  // Every body ends before the application goes, and so do the workers.
  void TearDown() override {
    g_runs.allow_all();
    for (const auto& settled : settled_)
      EXPECT_TRUE(testsupport::wait_until([&] { return settled->load(); }, kLimit));
    EXPECT_TRUE(commands::testing::stop_workers(kLimit));
    EXPECT_TRUE(tasks_.wait_ended(kLimit)) << "a worker outlived its test";
  }

  // Starts a call of TABLE's `command` through `app`; its answer lands in the returned slot (UI
  // thread).
  Slot call(const std::string& command, shell::mock::MockBackend& backend, shell::AppHandle& app) {
    auto slot = std::make_shared<std::optional<Answer>>();
    shell::Invoke invoke{
        command,
        Json::object(),
        {"main", "main", "https://exam.example/"},
        settles(backend.responder([this, slot](bool ok, std::string text) {
          *slot = Answer{ok, std::move(text), std::this_thread::get_id(), answers_++};
        }))};
    EXPECT_TRUE(commands::invoke_from(TABLE, app, invoke));
    return slot;
  }
  Slot call(const std::string& command) { return call(command, *backend_, handle_); }
  std::vector<Slot> calls(const std::string& command, int count) {
    std::vector<Slot> slots;
    for (int i = 0; i < count; ++i) slots.push_back(call(command));
    return slots;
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
  static bool run_started(const std::string& command, int runs = 1) {
    return testsupport::wait_until([&] { return g_runs.count(command) >= runs; }, kLimit);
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
  auto pending = call("slow");
  EXPECT_FALSE(pending->has_value());
  ASSERT_TRUE(run_started("slow"));
  EXPECT_NE(g_runs.runs()[0].thread, ui_);

  auto fast = call("quick");
  ASSERT_TRUE(fast->has_value()) << "a Ui row answers before the handler returns";
  EXPECT_EQ((*fast)->text, "\"quick\"");
  backend_->pump();
  EXPECT_FALSE(pending->has_value()) << "the worker is still in its body";

  g_runs.allow("slow", 1);
  ASSERT_TRUE(answered(pending));
  EXPECT_TRUE((*pending)->ok);
  EXPECT_EQ((*pending)->text, R"("slow run 1")");
  EXPECT_EQ((*pending)->thread, ui_) << "the answer reaches the page on the UI thread";
}

// Calls that come while a run goes on wait for the next run, which settles them all with its
// answer, in call order; the next run starts only once the first has ended, on the one thread
// named after the command. A second worker command runs beside it meanwhile.
TEST_F(CommandsOnWorkers, CallsDuringARunAreSettledTogetherByTheNextRunInCallOrder) {
  auto first = call("slow");
  ASSERT_TRUE(run_started("slow"));
  const auto later = calls("slow", 3);

  auto beside = call("other");
  ASSERT_TRUE(run_started("other")) << "another command's worker is not held by this one";
  g_runs.allow("other", 1);
  ASSERT_TRUE(answered(beside));
  EXPECT_EQ((*beside)->text, R"("other run 1")");
  EXPECT_FALSE(first->has_value());
  for (const auto& slot : later) EXPECT_FALSE(slot->has_value());
  EXPECT_EQ(g_runs.count("slow"), 1) << "one run at a time";

  g_runs.allow_all();
  ASSERT_TRUE(answered(first));
  ASSERT_TRUE(all_answered(later));
  EXPECT_EQ((*first)->text, R"("slow run 1")");
  for (size_t i = 0; i < later.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE((*later[i])->ok);
    EXPECT_EQ((*later[i])->text, R"("slow run 2")");
    EXPECT_EQ((*later[i])->rank, (*first)->rank + 1 + static_cast<int>(i));
  }
  EXPECT_EQ(g_runs.count("slow"), 2);
  std::set<std::thread::id> threads;
  for (const Ran& run : g_runs.runs()) {
    EXPECT_EQ(run.thread_name, run.command);
    if (run.command == "slow") threads.insert(run.thread);
  }
  EXPECT_EQ(threads.size(), 1u) << "one worker for all the calls of a command";
  EXPECT_FALSE(threads.contains(ui_));
  EXPECT_FALSE(threads.contains(g_runs.runs()[1].thread)) << "other's worker is another thread";
}

// However many calls are sent while the body is held, at most two runs settle them all, in call
// order; a Ui row's call sent after them answers at once.
TEST_F(CommandsOnWorkers, CallsSentWhileTheBodyIsHeldAreSettledByAtMostTwoRuns) {
  for (int count : {5, 3000}) {
    SCOPED_TRACE(count);
    g_runs.reset();
    const auto sent = calls("slow", count);
    auto fast = call("quick");
    ASSERT_TRUE(fast->has_value()) << "a Ui row answers before the handler returns";
    EXPECT_EQ((*fast)->text, "\"quick\"");
    ASSERT_TRUE(run_started("slow"));
    backend_->pump();
    for (const auto& slot : sent) ASSERT_FALSE(slot->has_value()) << "the body is held";

    g_runs.allow_all();
    ASSERT_TRUE(all_answered(sent));
    EXPECT_LE(g_runs.count("slow"), 2);
    int previous_run = 1;
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE((*sent[i])->ok);
      const int run = (*sent[i])->text == R"("slow run 1")" ? 1 : 2;
      if (run == 2) {
        ASSERT_EQ((*sent[i])->text, R"("slow run 2")");
      }
      ASSERT_GE(run, previous_run) << "the runs settle the calls in call order";
      previous_run = run;
      if (i > 0) {
        ASSERT_EQ((*sent[i])->rank, (*sent[i - 1])->rank + 1);
      }
    }
  }
}

// A run that fails settles every call it answers with the same text; the panic hook reports a
// panic once, on the worker; the next call runs the body afresh.
TEST_F(CommandsOnWorkers, ARunsErrorTextReachesEveryCallItSettles) {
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
    std::string first, later;  // the error texts of runs 1 and 2
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"error", "slow run 1 failed", "slow run 2 failed", {}},
      {"panic",
       "slow run 1 broke",
       "slow run 2 broke",
       {"slow: slow run 1 broke", "slow: slow run 2 broke"}},
      {"throw",
       "slow run 1 threw",
       "slow run 2 threw",
       {"slow: slow run 1 threw", "slow: slow run 2 threw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    g_runs.reset();
    {
      std::lock_guard lock(panics.mutex);
      panics.reports.clear();
    }
    auto first = call("slow");
    ASSERT_TRUE(run_started("slow"));
    const auto later = calls("slow", 3);
    g_runs.fail_as(c.how);
    g_runs.allow_all();
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(all_answered(later));
    EXPECT_FALSE((*first)->ok);
    EXPECT_EQ((*first)->text, c.first);
    for (const auto& slot : later) {
      EXPECT_FALSE((*slot)->ok);
      EXPECT_EQ((*slot)->text, c.later);
      EXPECT_EQ((*slot)->thread, ui_);
    }
    {
      std::lock_guard lock(panics.mutex);
      EXPECT_EQ(panics.reports, c.reported) << "reported on the worker, once per run";
    }

    g_runs.fail_as("answer");
    auto next = call("slow");
    ASSERT_TRUE(answered(next));
    EXPECT_TRUE((*next)->ok);
    EXPECT_EQ((*next)->text, R"("slow run 3")");
  }
}

// The call whose worker cannot start is rejected unrun; the next call starts the worker.
TEST_F(CommandsOnWorkers, AWorkerThatCannotStartRejectsTheCallWithTheSystemText) {
  runtime::testing::refuse_thread_starts(1);
  auto refused = call("slow");
  ASSERT_TRUE(answered(refused));
  EXPECT_FALSE((*refused)->ok);
  EXPECT_EQ((*refused)->text, runtime::os_error(EAGAIN));
  EXPECT_EQ(g_runs.count("slow"), 0) << "the body never ran";

  g_runs.allow_all();
  auto next = call("slow");
  ASSERT_TRUE(answered(next));
  EXPECT_TRUE((*next)->ok);
  EXPECT_EQ((*next)->text, R"("slow run 1")");
}

// The loop ends while a worker is in its body and another call waits behind it: their late
// answers are dropped, nothing runs for them.
TEST_F(CommandsOnWorkers, ALateAnswerAfterTheLoopEndedDoesNothing) {
  auto running = call("slow");
  ASSERT_TRUE(run_started("slow"));
  auto queued = call("slow");
  handle_.exit(0);
  ASSERT_EQ(backend_->quit_code(), 0);
  g_runs.allow_all();
  ASSERT_TRUE(testsupport::wait_until([&] { return settled_.back()->load(); }, kLimit));
  EXPECT_TRUE(settled_.front()->load());
  EXPECT_EQ(backend_->pump(), 0u);
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(queued->has_value());
}

// The test stop also ends a worker that starts while it waits for the others.
TEST_F(CommandsOnWorkers, TheStopEndsAWorkerStartedWhileItWaits) {
  auto busy = call("slow");
  ASSERT_TRUE(run_started("slow"));
  runtime::testing::TaskWatch idle;
  g_runs.allow("other", 1);
  ASSERT_TRUE(answered(call("other")));

  auto stopped =
      std::async(std::launch::async, [] { return commands::testing::stop_workers(kLimit); });
  ASSERT_TRUE(idle.wait_ended(kLimit)) << "the stop has ended the idle worker";
  auto started_meanwhile = call("other");
  g_runs.allow_all();
  ASSERT_TRUE(answered(busy));
  ASSERT_TRUE(answered(started_meanwhile));
  EXPECT_EQ((*started_meanwhile)->text, R"("other run 2")");
  EXPECT_TRUE(stopped.get()) << "a worker started during the stop outlived it";
}

// A call waiting behind a run holds no strong handle of its application: the application goes
// when its last holder lets it go, and a run none of whose applications is left runs nothing.
TEST_F(CommandsOnWorkers, AWaitingCallDoesNotKeepItsApplication) {
  auto running = call("slow");
  ASSERT_TRUE(run_started("slow"));

  auto backend = std::make_shared<shell::mock::MockBackend>();
  std::weak_ptr<shell::mock::MockBackend> gone = backend;
  {
    auto built = shell::Builder(backend).build();
    ASSERT_TRUE(built) << built.error();
    built->start(nullptr);
    shell::AppHandle handle = built->handle();
    (void)call("slow", *backend, handle);
  }
  backend.reset();
  EXPECT_TRUE(gone.expired()) << "the waiting call keeps the application";

  g_runs.allow_all();
  ASSERT_TRUE(answered(running));
  EXPECT_EQ((*running)->text, R"("slow run 1")");
  ASSERT_TRUE(testsupport::wait_until([&] { return settled_.back()->load(); }, kLimit));
  EXPECT_EQ(g_runs.count("slow"), 1) << "no run for a call whose application has gone";
}

}  // namespace
