#include <gtest/gtest.h>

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

TEST(Runtime, OsErrorText) {
  EXPECT_EQ(runtime::os_error(2), "No such file or directory (os error 2)");
}

}  // namespace
