// The command table's dispatch on the mock runtime: a worker row's body runs off the UI thread,
// its answer reaches the page on the UI thread, and concurrent calls each get their own answer,
// whatever order they end in.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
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

// Gates that the bodies below wait on, opened by the test; and the threads the bodies ran on.
struct Gates {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> open;
  std::map<std::string, std::thread::id> ran_on;  // gate name -> the body's thread
  int finished = 0;

  void reset() {
    std::lock_guard lock(mutex);
    open.clear();
    ran_on.clear();
    finished = 0;
  }
  void open_gate(const std::string& name) {
    {
      std::lock_guard lock(mutex);
      open.insert(name);
    }
    changed.notify_all();
  }
  std::optional<std::thread::id> thread_of(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = ran_on.find(name);
    if (it == ran_on.end()) return std::nullopt;
    return it->second;
  }
  int finished_count() {
    std::lock_guard lock(mutex);
    return finished;
  }
};
Gates g_gates;

// {"gate": name, "answer": value}: waits until the gate is open, then answers the value.
Outcome gated(shell::AppHandle&, const Command&, const Payload& payload) {
  const Json& args = std::get<Json>(payload);
  const std::string gate = args["gate"];
  std::unique_lock lock(g_gates.mutex);
  g_gates.ran_on[gate] = std::this_thread::get_id();
  bool opened = g_gates.changed.wait_for(lock, kLimit, [&] { return g_gates.open.contains(gate); });
  ++g_gates.finished;
  if (!opened) return std::unexpected("gate " + gate + " never opened");
  return args["answer"].dump();
}

Outcome quick(shell::AppHandle&, const Command&, const Payload&) { return "\"quick\""; }

Outcome panics(shell::AppHandle&, const Command&, const Payload&) {
  runtime::panic("the body broke");
}

Outcome throws(shell::AppHandle&, const Command&, const Payload&) {
  throw std::runtime_error("the body threw");
}

constexpr Command TABLE[] = {
    {"slow", "", Thread::Worker, gated},
    {"quick", "", Thread::Ui, quick},
    {"panics", "", Thread::Worker, panics},
    {"throws", "", Thread::Worker, throws},
};

// One call's answer as the page gets it, with the thread it came on.
struct Answer {
  bool ok = false;
  std::string text;
  std::thread::id thread;
};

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

  void TearDown() override {
    // Every body ends before the application goes: a gate left shut is opened.
    {
      std::lock_guard lock(g_gates.mutex);
      for (const auto& [gate, _] : g_gates.ran_on) g_gates.open.insert(gate);
    }
    g_gates.changed.notify_all();
    for (const auto& settled : settled_)
      EXPECT_TRUE(testsupport::wait_until([&] { return settled->load(); }, kLimit));
  }

  // Starts a call of TABLE's `command`; its answer lands in the returned slot (UI thread).
  std::shared_ptr<std::optional<Answer>> call(const std::string& command, Json args = {}) {
    auto slot = std::make_shared<std::optional<Answer>>();
    shell::Invoke invoke{command,
                         std::move(args),
                         {"main", "main", "https://exam.example/"},
                         settles(backend_->responder([slot](bool ok, std::string text) {
                           *slot = Answer{ok, std::move(text), std::this_thread::get_id()};
                         }))};
    EXPECT_TRUE(commands::invoke_from(TABLE, handle_, invoke));
    return slot;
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

  bool answered(const std::shared_ptr<std::optional<Answer>>& slot) {
    return backend_->pump_until([&] { return slot->has_value(); }, kLimit);
  }

  std::shared_ptr<shell::mock::MockBackend> backend_ = std::make_shared<shell::mock::MockBackend>();
  std::optional<shell::App> app_;
  shell::AppHandle handle_;
  std::vector<std::shared_ptr<std::atomic<bool>>> settled_;  // one per call, in order
  const std::thread::id ui_ = std::this_thread::get_id();
};

// The handler returns before the worker's body ends; a Ui row called meanwhile answers at once.
TEST_F(CommandsOnWorkers, AWorkerBodyRunsOffTheUiThreadAndAnswersOnIt) {
  auto slow = call("slow", {{"gate", "a"}, {"answer", {{"n", 1}}}});
  EXPECT_FALSE(slow->has_value());
  ASSERT_TRUE(testsupport::wait_until([] { return g_gates.thread_of("a").has_value(); }, kLimit));
  EXPECT_NE(*g_gates.thread_of("a"), ui_);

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

// Four calls of one worker row end in the reverse order of their calls: each gets its own answer
// when its own body ends.
TEST_F(CommandsOnWorkers, ConcurrentCallsEachGetTheirOwnAnswerInTheOrderTheyEnd) {
  const std::vector<std::string> gates = {"g0", "g1", "g2", "g3"};
  std::vector<std::shared_ptr<std::optional<Answer>>> slots;
  for (const auto& gate : gates) slots.push_back(call("slow", {{"gate", gate}, {"answer", gate}}));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& gate : gates)
          if (!g_gates.thread_of(gate)) return false;
        return true;
      },
      kLimit))
      << "every body runs at the same time";
  std::set<std::thread::id> threads;
  for (const auto& gate : gates) threads.insert(*g_gates.thread_of(gate));
  EXPECT_EQ(threads.size(), gates.size()) << "a worker of its own for each call";

  for (size_t i = gates.size(); i-- > 0;) {
    SCOPED_TRACE(gates[i]);
    g_gates.open_gate(gates[i]);
    ASSERT_TRUE(answered(slots[i]));
    EXPECT_EQ((*slots[i])->text, Json(gates[i]).dump());
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(slots[j]->has_value()) << gates[j];
  }
}

// A worker body that panics or throws still settles its call, with the panic's description; the
// panic hook reports it, as for any task of the run time.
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
    std::string command, text;
  };
  for (const Case& c : {Case{"panics", "the body broke"}, Case{"throws", "the body threw"}}) {
    SCOPED_TRACE(c.command);
    auto slot = call(c.command);
    ASSERT_TRUE(answered(slot));
    EXPECT_FALSE((*slot)->ok);
    EXPECT_EQ((*slot)->text, c.text);
    EXPECT_EQ((*slot)->thread, ui_);
  }
  std::lock_guard lock(panics.mutex);
  EXPECT_EQ(panics.reports,
            (std::vector<std::string>{"panics: the body broke", "throws: the body threw"}))
      << "reported on the worker, named after its command";
}

TEST_F(CommandsOnWorkers, AWorkerThatCannotStartRejectsTheCallWithTheSystemText) {
  runtime::testing::refuse_thread_starts(1);
  auto slot = call("slow", {{"gate", "never"}, {"answer", 1}});
  ASSERT_TRUE(answered(slot));
  EXPECT_FALSE((*slot)->ok);
  EXPECT_EQ((*slot)->text, runtime::os_error(EAGAIN));
  EXPECT_FALSE(g_gates.thread_of("never")) << "the body never ran";
}

// The loop ends while a worker is in its body: its late answer is dropped, nothing runs for it.
TEST_F(CommandsOnWorkers, ALateAnswerAfterTheLoopEndedDoesNothing) {
  auto slot = call("slow", {{"gate", "late"}, {"answer", 1}});
  ASSERT_TRUE(
      testsupport::wait_until([] { return g_gates.thread_of("late").has_value(); }, kLimit));
  handle_.exit(0);
  ASSERT_EQ(backend_->quit_code(), 0);
  g_gates.open_gate("late");
  ASSERT_TRUE(testsupport::wait_until([&] { return settled_.back()->load(); }, kLimit));
  EXPECT_EQ(backend_->pump(), 0u);
  EXPECT_FALSE(slot->has_value());
}

}  // namespace
