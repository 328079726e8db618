#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runtime/runtime.h"
#include "sys/process.h"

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
  auto slow = runtime::block_on([] { runtime::sleep_for(300ms); return 1; }, 20ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timeout");
  EXPECT_EQ(runtime::block_on([] { return 2; }, 1s), 2);
}

TEST(Runtime, PanicHooksChainAndSeeTheThreadName) {
  std::vector<std::string> seen;
  auto previous = runtime::take_panic_hook();
  runtime::set_panic_hook([&](const runtime::PanicInfo& info) {
    seen.push_back(info.thread + ":" + info.message);
  });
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

// Fake tools in a scratch root: the runner captures both streams and the exit status.
class ToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("vx-tools-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "usr/bin");
    sys::testing::set_tool_root(root.string());
  }
  void TearDown() override {
    sys::testing::set_tool_root("");
    std::filesystem::remove_all(root);
  }
  void tool(const std::string& name, const std::string& body) {
    auto path = root / "usr/bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  std::filesystem::path root;
};

TEST_F(ToolRunner, CapturesStreamsAndStatus) {
  tool("fake", "printf 'out:%s|%s' \"$1\" \"$2\"; printf 'caf\\303\\251 \\377' >&2; exit 3");
  auto out = sys::run_tool("/usr/bin/fake", {"a b", "$(rm -rf x)"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "out:a b|$(rm -rf x)");  // arguments are never interpreted
  EXPECT_EQ(out->stderr_text, "café \xEF\xBF\xBD");
  EXPECT_EQ(out->status.debug(), "Some(3)");
  EXPECT_FALSE(out->status.success());

  tool("killed", "kill -9 $$");
  auto killed = sys::run_tool("/usr/bin/killed", {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.debug(), "None");

  auto missing = sys::run_tool("/usr/bin/absent", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Utf8, LossyDecoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::lossy_utf8(c.in), c.out);
    EXPECT_EQ(sys::is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
