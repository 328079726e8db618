/*
 * Checks the runtime's task and thread layer: a spawned task hands back its value or the text of a
 * panic or escaped exception, block_on gives up after its bound, a TaskWatch waits only for tasks
 * started after it, a held sleep reaches its hook only from the named thread, the panic hook sees
 * the thread's name, and the runtime keeps a thread's full name while the kernel keeps a cut one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "runtime/runtime.h"

namespace {

using namespace std::chrono_literals;

TEST(Runtime, TaskYieldsValueOrPanicDescription) {
  // Stderr is captured because every failed task, whether it panicked or threw, reports "panicked:
  // <message>" there.
  testing::internal::CaptureStderr();
  auto ok = runtime::spawn([] { return 7; });
  // The explicit return type lets a lambda that only panics be spawned as a task of int; its join
  // gives the panic message as the error.
  auto bad = runtime::spawn([]() -> int { runtime::panic("loop died"); });
  auto thrown = runtime::spawn([] { throw std::runtime_error("escaped"); });
  EXPECT_EQ(ok.join(), 7);
  EXPECT_EQ(bad.join().error(), "loop died");
  auto t = thrown.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "escaped");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panicked: loop died"), std::string::npos);
  EXPECT_NE(err.find("panicked: escaped"), std::string::npos);
}

TEST(Runtime, BlockOnTimesOut) {
  runtime::testing::TaskWatch tasks;
  // The 300 ms sleep outlasts the 20 ms bound, so block_on returns "timeout" without waiting for
  // it; the abandoned task goes on, and the watch checks at the end that it does finish.
  auto slow = runtime::block_on(
      [] {
        runtime::sleep_for(300ms);
        return 1;
      },
      20ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timeout");
  EXPECT_EQ(runtime::block_on([] { return 2; }, 60s), 2);
  EXPECT_TRUE(tasks.wait_ended(30s)) << "the abandoned task never ended";
}

// A watch waits for the tasks started after it, until what they captured is gone, and for no
// other: neither one started before it nor one the system refused.
TEST(Runtime, TaskWatchWaitsForTheTasksStartedSinceIt) {
  runtime::testing::TaskWatch all;
  std::promise<void> release_earlier;
  auto earlier = release_earlier.get_future().share();
  // This task starts before watch and is held on a shared future, so only all counts it.
  ASSERT_TRUE(runtime::spawn_detached([earlier] { earlier.wait(); }));

  runtime::testing::TaskWatch watch;
  EXPECT_TRUE(watch.wait_ended(0s)) << "a task started before the watch counts";
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  // The destructor marks when the lambda's captures are destroyed; the watch must report the end
  // only after that.
  struct Captured {
    std::shared_ptr<std::atomic<bool>> destroyed;
    ~Captured() {
      if (destroyed) *destroyed = true;
    }
  };
  std::promise<void> release_later;
  auto later = release_later.get_future().share();
  ASSERT_TRUE(runtime::spawn_detached(
      [later, captured = std::make_shared<Captured>(Captured{destroyed})] { later.wait(); }));
  // With one start refused, spawn_detached returns false and the watch does not count that task,
  // so it still waits for the held one alone.
  runtime::testing::refuse_thread_starts(1);
  EXPECT_FALSE(runtime::spawn_detached([] {}));
  EXPECT_FALSE(watch.wait_ended(20ms)) << "the held task is still running";

  release_later.set_value();
  EXPECT_TRUE(watch.wait_ended(30s));
  EXPECT_TRUE(*destroyed) << "the end was told before the captures were destroyed";
  EXPECT_FALSE(all.wait_ended(0s)) << "the earlier task is still held";
  release_earlier.set_value();
  EXPECT_TRUE(all.wait_ended(30s));
}

// Held sleeps: only the named thread's sleep goes to the hook, with its duration.
TEST(Runtime, HeldSleepsOfANamedThread) {
  runtime::testing::TaskWatch tasks;
  std::promise<runtime::Duration> asked;
  auto seen = asked.get_future();
  // A sleep on the thread named "sleeper" goes to the hook with its duration, here one hour,
  // instead of sleeping, so the task ends at once.
  runtime::sleep_hold.set({"sleeper", [&](runtime::Duration d) { asked.set_value(d); }});
  ASSERT_TRUE(runtime::spawn_named("sleeper", [] { runtime::sleep_for(std::chrono::hours(1)); }));
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready) << "the sleep was not held";
  EXPECT_EQ(seen.get(), std::chrono::hours(1));
  EXPECT_TRUE(tasks.wait_ended(30s));
  // A thread under another name sleeps for real, so the measured time is at least the 20 ms asked
  // for.
  auto other = runtime::spawn([] {
    runtime::set_thread_name("other");
    auto before = std::chrono::steady_clock::now();
    runtime::sleep_for(20ms);
    return std::chrono::steady_clock::now() - before;
  });
  auto slept = other.join();
  ASSERT_TRUE(slept);
  EXPECT_GE(*slept, 20ms) << "another thread's sleep was held";
  runtime::sleep_hold.reset();
}

TEST(Runtime, PanicHooksChainAndSeeTheThreadName) {
  std::vector<std::string> seen;
  // The current hook is taken out so it can be put back before the check, leaving no hook that
  // writes to this test's local vector after a failed expectation.
  auto previous = runtime::take_panic_hook();
  runtime::set_panic_hook(
      [&](const runtime::PanicInfo& info) { seen.push_back(info.thread + ":" + info.message); });
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  ASSERT_TRUE(runtime::spawn_named("worker-x", [done] {
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      // Fulfilling the promise from a destructor lets the main thread learn the task is over
      // although the panic means the lambda never returns.
      ~Signal() { p->set_value(); }
    } signal{done};
    runtime::panic("bad");
  }));
  fut.wait();
  runtime::set_panic_hook(previous);
  EXPECT_EQ(seen, (std::vector<std::string>{"worker-x:bad"}));
}

// What the kernel calls a thread of this process: /proc/self/task/{tid}/comm without its line feed.
std::string kernel_name(pid_t tid) {
  // With tid equal to the pid the file names the main thread, whose name is also the process name;
  // an unreadable file gives an empty string.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(Runtime, ThreadNamesLeaveTheProcessNameAlone) {
  const pid_t self = getpid();
  const std::string process_name = kernel_name(self);
  ASSERT_FALSE(process_name.empty());
  // Naming the main thread must change only the runtime's record, not what /proc shows for the
  // process.
  runtime::set_thread_name("main");
  EXPECT_EQ(runtime::thread_name(), "main");
  EXPECT_EQ(kernel_name(self), process_name) << "naming the main thread renamed the process";

  std::string worker_kernel, worker_record;
  std::thread([&] {
    runtime::set_thread_name("reemit-environment");  // the kernel keeps 15 bytes
    worker_kernel = kernel_name(static_cast<pid_t>(gettid()));
    worker_record = runtime::thread_name();
  }).join();
  // The kernel's copy is cut to 15 bytes while the runtime keeps all 18 characters.
  EXPECT_EQ(worker_kernel, "reemit-environm");
  EXPECT_EQ(worker_record, "reemit-environment");
  EXPECT_EQ(kernel_name(self), process_name);
  // Clearing the main thread's name keeps it from carrying into other tests.
  runtime::set_thread_name("");
}

TEST(Runtime, OsErrorText) {
  // The text is the system's message for the errno value followed by its number as "(os error N)".
  EXPECT_EQ(runtime::os_error(2), "No such file or directory (os error 2)");
}

}  // namespace
