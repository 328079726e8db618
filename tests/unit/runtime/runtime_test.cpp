#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "runtime/runtime.h"

namespace {

using namespace std::chrono_literals;

TEST(Runtime, TaskYieldsValueOrPanicDescription) {
  testing::internal::CaptureStderr();
  auto ok = runtime::spawn([] { return 7; });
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
  auto slow = runtime::block_on(
      [] {
        runtime::sleep_for(300ms);
        return 1;
      },
      20ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timeout");
  EXPECT_EQ(runtime::block_on([] { return 2; }, 1s), 2);
}

TEST(Runtime, PanicHooksChainAndSeeTheThreadName) {
  std::vector<std::string> seen;
  auto previous = runtime::take_panic_hook();
  runtime::set_panic_hook(
      [&](const runtime::PanicInfo& info) { seen.push_back(info.thread + ":" + info.message); });
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  ASSERT_TRUE(runtime::spawn_named("worker-x", [done] {
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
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
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(Runtime, ThreadNamesLeaveTheProcessNameAlone) {
  const pid_t self = getpid();
  const std::string process_name = kernel_name(self);
  ASSERT_FALSE(process_name.empty());
  runtime::set_thread_name("main");
  EXPECT_EQ(runtime::thread_name(), "main");
  EXPECT_EQ(kernel_name(self), process_name) << "naming the main thread renamed the process";

  std::string worker_kernel, worker_record;
  std::thread([&] {
    runtime::set_thread_name("reemit-environment");  // the kernel keeps 15 bytes
    worker_kernel = kernel_name(static_cast<pid_t>(gettid()));
    worker_record = runtime::thread_name();
  }).join();
  EXPECT_EQ(worker_kernel, "reemit-environm");
  EXPECT_EQ(worker_record, "reemit-environment");
  EXPECT_EQ(kernel_name(self), process_name);
  runtime::set_thread_name("");
}

TEST(Runtime, OsErrorText) {
  EXPECT_EQ(runtime::os_error(2), "No such file or directory (os error 2)");
}

}  // namespace
