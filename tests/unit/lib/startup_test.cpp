#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/settings.h"
#include "lib/run.h"
#include "lockdown/displays/displays.h"
#include "lockdown/health/health.h"
#include "lockdown/process_scanner/scan_loop.h"
#include "platform/platform.h"
#include "shell/mock/mock.h"
#include "sys/process.h"

namespace {

using shell::mock::MockBackend;

// A scratch TMPDIR so that start-up's crash recovery never sees a real marker; the fake tools, so
// that the watchers set-up starts never run a real one.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::testing::set_tool_root(
        (std::filesystem::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root")
            .lexically_normal()
            .string());
    if (const char* old = getenv("TMPDIR")) saved = old;
    dir = std::filesystem::temp_directory_path() /
          ("vx-startup-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(lockdown::process_scanner::testing::stop_all());
    EXPECT_TRUE(lockdown::displays::testing::stop_watchers(std::chrono::seconds(10)));
    if (saved)
      setenv("TMPDIR", saved->c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::optional<std::string> saved;
};

TEST_F(StartupTest, SetupOpensWindowMainOnTheExamPlatform) {
  auto backend = std::make_shared<MockBackend>();
  auto app = lib::assemble(backend).build();
  ASSERT_TRUE(app);
  app->start([](shell::AppHandle&, const shell::RunEvent&) {});

  const shell::WindowConfig* config = backend->config("main");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->url, std::string(settings::EXAM_PLATFORM_ORIGIN) + "/");
  EXPECT_EQ(config->title, "Corvane Examen");
  EXPECT_EQ(config->width, 960);
  EXPECT_EQ(config->height, 640);
  EXPECT_FALSE(config->fullscreen);
  EXPECT_EQ(config->user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) Version/16.6 Safari/605.1.15 CorvaneLockdown/1.3.0");
  // The process scan runs from set-up on: its first pass comes at once (the fake ps's listing).
  using lockdown::health::Scanner;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lockdown::health::SCANNER.load() == Scanner::NoScanYet &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lockdown::health::SCANNER.load(), Scanner::Ok);
  // The bridge comes first, then the opener's link handling.
  ASSERT_GE(config->init_scripts.size(), 2u);
  EXPECT_EQ(config->init_scripts[0].source, shell::bridge_script());
  EXPECT_EQ(config->init_scripts[1].source, shell::opener_script());
}

TEST_F(StartupTest, SetupStartsTheDisplayWatcher) {
  using namespace std::chrono_literals;
  platform::testing::reset();
  platform::set_screen_source([] { return std::vector<platform::Screen>(2); });
  lockdown::health::record_displays(std::nullopt);
  auto backend = std::make_shared<MockBackend>();
  auto app = lib::assemble(backend).build();
  ASSERT_TRUE(app);
  app->start([](shell::AppHandle&, const shell::RunEvent&) {});

  // Its first reading, taken on the UI thread at once.
  EXPECT_TRUE(backend->pump_until([] { return lockdown::health::DISPLAYS.load() == 2; }, 10s));
  auto stopped = std::async(std::launch::async,
                            [] { return lockdown::displays::testing::stop_watchers(10s); });
  while (stopped.wait_for(5ms) != std::future_status::ready) backend->pump();
  EXPECT_TRUE(stopped.get());
  platform::testing::reset();
}

TEST_F(StartupTest, AWindowThatCannotBeBuiltEndsTheProcessWith101) {
  auto factory = [] {
    auto backend = std::make_shared<MockBackend>();
    backend->fail_window_creation("no display");
    return backend;
  };
  EXPECT_EXIT(lib::run(factory), ::testing::ExitedWithCode(101),
              "Échec création fenêtre principale: no display");
}

TEST_F(StartupTest, TerminationSignalsExitAtOnceWithTheFixedLine) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto factory = [sig]() -> std::shared_ptr<shell::Backend> {
      raise(sig);  // after the handlers are installed, before any shell object exists
      return nullptr;
    };
    EXPECT_EXIT(lib::run(factory), ::testing::ExitedWithCode(128 + sig),
                "^\\[lockdown\\] signal de terminaison recu - exit\n$");
  }
}

}  // namespace
