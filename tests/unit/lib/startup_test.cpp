#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "lib/page_scripts/page_scripts.h"
#include "lib/run.h"
#include "lockdown/compat/compat.h"
#include "lockdown/displays/displays.h"
#include "lockdown/process_scanner/scan_loop.h"
#include "lockdown/updater/updater.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "shell/mock/mock.h"
#include "state/health/health.h"
#include "state/mode/mode.h"
#include "state/testing.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace {

using shell::mock::MockBackend;

// A scratch TMPDIR so that start-up's crash recovery never sees a real marker; the fake tools, so
// that the watchers set-up starts never run a real one.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::tool_root.set((std::filesystem::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root")
                           .lexically_normal()
                           .string());
    if (const char* old = getenv("TMPDIR")) saved = old;
    dir = std::filesystem::temp_directory_path() /
          ("vx-startup-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    setenv("TMPDIR", dir.c_str(), 1);
    // The update check that set-up starts finds no server.
    lockdown::updater::server_origin.set("https://127.0.0.1:9");
  }
  void TearDown() override {
    EXPECT_TRUE(lockdown::process_scanner::loops.stop(std::chrono::seconds(10)));
    EXPECT_TRUE(lockdown::displays::loops.stop(std::chrono::seconds(10)));
    lockdown::updater::server_origin.reset();
    sys::tool_root.reset();
    if (saved)
      setenv("TMPDIR", saved->c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::optional<std::string> saved;
};

// Which of set-up's watch loops have run: a loop's stop ends only loops that exist by then.
struct LoopsRunning {
  std::atomic<bool> scan{false};
  std::atomic<bool> displays{false};
};

// Makes `running` tell when set-up's scan loop and display watcher have started; the display
// watcher still reads the screens on the UI thread.
void watch_loops_start(const std::shared_ptr<LoopsRunning>& running) {
  lockdown::process_scanner::before_pass.set([running] {
    running->scan = true;
    return true;
  });
  lockdown::displays::screen_reader.set([running](const shell::AppHandle& app) {
    running->displays = true;
    return lockdown::displays::detect_reliable(app);
  });
}

// Ends what set-up started, as the end of the process would, and waits for it: the watch loops
// stopped once they run (the UI thread pumped meanwhile, for the display watcher's reading),
// every task started since `tasks` ended (the update check ends by itself), the event loop ended
// so that the jobs still queued on it are dropped. A queued job may own the application (an event
// for the page), which owns the queue: only the loop's end frees both. Afterwards nothing may
// hold the application.
void end_client(std::shared_ptr<MockBackend>& backend, std::optional<shell::App>& app,
                const LoopsRunning& running, const runtime::testing::TaskWatch& tasks) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(backend->pump_until([&] { return running.scan && running.displays; }, 30s))
      << "set-up's watch loops did not start";
  auto stopped = std::async(std::launch::async, [] {
    return lockdown::process_scanner::loops.stop(10s) && lockdown::displays::loops.stop(10s);
  });
  while (stopped.wait_for(5ms) != std::future_status::ready) backend->pump();
  EXPECT_TRUE(stopped.get()) << "a watch loop did not stop";
  lockdown::process_scanner::before_pass.reset();
  lockdown::displays::screen_reader.reset();
  EXPECT_TRUE(tasks.wait_ended(30s)) << "a task set-up started did not end";
  if (app) app->handle().exit(0);
  std::weak_ptr<MockBackend> gone = backend;
  backend.reset();
  app.reset();
  EXPECT_TRUE(gone.expired()) << "something still holds the application";
}

// Set-up on the mock runtime, on a system whose sw_vers prints `version` (none: no sw_vers).
struct SetUpClient {
  runtime::testing::TaskWatch tasks;
  std::shared_ptr<LoopsRunning> running = std::make_shared<LoopsRunning>();
  std::shared_ptr<MockBackend> backend = std::make_shared<MockBackend>();
  std::optional<shell::App> app;
  testsupport::StderrCapture err;

  std::filesystem::path root;

  SetUpClient(const std::filesystem::path& dir, std::optional<std::string> version)
      : root(dir / "root") {
    // The default fake tools (the process scan's ps among them), and sw_vers when asked for.
    std::filesystem::copy((std::filesystem::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root")
                              .lexically_normal(),
                          dir / "root", std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(dir / "root/usr/bin");
    if (version) {
      std::filesystem::path tool = dir / "root/usr/bin/sw_vers";
      std::ofstream(tool) << "#!/bin/sh\necho " << *version << "\n";
      std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    sys::tool_root.set((dir / "root").string());
    watch_loops_start(running);
    auto built = lib::assemble(backend).build();
    app.emplace(std::move(*built));
    app->start([](shell::AppHandle&, const shell::RunEvent&) {});
  }
  ~SetUpClient() {
    end_client(backend, app, *running, tasks);
    std::filesystem::remove_all(root);
  }
  // The update check has come to its end (no server answers).
  bool update_check_ended() {
    auto line = "[updater] latest-version injoignable (fail-open): ";
    for (int i = 0; i < 400 && err.text().find(line) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return err.text().find(line) != std::string::npos;
  }
};

TEST_F(StartupTest, TheSupportedSystemCheckChoosesTheStartAddress) {
  struct Case {
    std::optional<std::string> version;
    std::string url;
  };
  const std::string origin = std::string(settings::EXAM_PLATFORM_ORIGIN) + "/";
  const std::vector<Case> cases = {
      {"14.4.1", origin},
      {"13.0", origin},
      {std::nullopt, origin},
      {"abc", origin},
      {"12.7.6", "vxcompat://localhost/"},
      {"10.15.7", "vxcompat://localhost/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("no sw_vers"));
    SetUpClient client(dir, c.version);
    const shell::WindowConfig* config = client.backend->config("main");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->url, c.url);
    // Unsupported: no page scripts beyond the shell's own (bridge, link handling).
    if (c.url != origin) {
      EXPECT_EQ(config->init_scripts.size(), 2u);
    }
    EXPECT_EQ(config->user_agent,
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
              "Gecko) Version/16.6 Safari/605.1.15 CorvaneLockdown/1.3.0");
    // The media step ran (the mock runtime has no web view) and the update check started.
    EXPECT_NE(client.err.text().find("[media] WKWebView introuvable\n"), std::string::npos);
    EXPECT_TRUE(client.update_check_ended());
  }
}

TEST_F(StartupTest, BothBuiltInSchemesAreRegistered) {
  SetUpClient client(dir, "12.7.6");
  auto compat = client.backend->serve("vxcompat", "vxcompat://localhost/");
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->status, 200);
  EXPECT_EQ(compat->body, lockdown::compat::error_page_html_for("12.7.6"));
  auto update = client.backend->serve("vxupdate", "vxupdate://localhost/");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->status, 200);
  EXPECT_EQ(update->body, lockdown::compat::update_page_html());
  EXPECT_TRUE(client.update_check_ended());
}

TEST_F(StartupTest, SetupOpensWindowMainOnTheExamPlatform) {
  SetUpClient client(dir, std::nullopt);
  const shell::WindowConfig* config = client.backend->config("main");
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
  using state::health::Scanner;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state::health::scanner() == Scanner::NoScanYet &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state::health::scanner(), Scanner::Ok);
  // The bridge comes first, then the opener's link handling, then the page scripts in their
  // order, each for the main frame only.
  ASSERT_EQ(config->init_scripts.size(), 6u);
  EXPECT_EQ(config->init_scripts[0].source, shell::bridge_script());
  EXPECT_EQ(config->init_scripts[1].source, shell::opener_script());
  const std::vector<std::string> page = {
      std::string(page_scripts::OFFLINE_BANNER_SCRIPT),
      page_scripts::lockdown_global_script("1.3.0", "macos"),
      std::string(page_scripts::LOGIN_NAVIGATION_SCRIPT),
      std::string(page_scripts::OLD_WEBKIT_GUARD_SCRIPT),
  };
  for (size_t i = 0; i < page.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(config->init_scripts[2 + i].source, page[i]);
    EXPECT_TRUE(config->init_scripts[2 + i].main_frame_only);
  }
  EXPECT_TRUE(config->on_download);
}

TEST_F(StartupTest, SetupStartsTheDisplayWatcher) {
  using namespace std::chrono_literals;
  platform::testing::reset();
  platform::set_screen_source([] { return std::vector<platform::Screen>(2); });
  state::health::record_displays(std::nullopt);
  {
    SetUpClient client(dir, std::nullopt);
    // Its first reading, taken on the UI thread at once.
    EXPECT_TRUE(client.backend->pump_until([] { return state::health::displays() == 2; }, 10s));
  }
  platform::testing::reset();
}

TEST_F(StartupTest, TheOpenerHandsNothingOverInExamMode) {
  using state::mode::Mode;
  SetUpClient client(dir, "14.4.1");
  const std::vector<std::string> urls = {
      "https://help.example/",
      "http://help.example/page",
      "mailto:desk@exam.example?subject=x&attach=/etc/passwd",
      "tel:+33100000000",
      "https://help.example/\n[lockdown] forged",
  };
  for (Mode mode : {Mode::Setup, Mode::Exam, Mode::PostExam}) {
    SCOPED_TRACE(std::string(state::mode::wire_name(mode)));
    state::testing::set_mode(mode);
    for (const std::string& url : urls) {
      SCOPED_TRACE(url);
      size_t before = client.backend->opened_urls().size();
      size_t lines = testsupport::count_of(client.err.text(), "[opener] ");
      auto result = client.backend->call("main", "vx.opener.open_url", shell::Json{{"url", url}});
      auto opened = client.backend->opened_urls();
      if (mode == Mode::Exam) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "external opening refused in exam mode");
        EXPECT_EQ(opened.size(), before);
        EXPECT_EQ(testsupport::count_of(client.err.text(), "[opener] "), lines + 1);
      } else {
        EXPECT_TRUE(result) << result.error();
        ASSERT_EQ(opened.size(), before + 1);
        EXPECT_EQ(opened.back(), url);
        EXPECT_EQ(testsupport::count_of(client.err.text(), "[opener] "), lines);
      }
    }
  }
  state::testing::set_mode(Mode::Setup);
  // One line per refused address, the address escaped: it cannot forge a line of its own.
  const std::string err = client.err.text();
  for (const char* line : {
           "[opener] external opening refused in exam mode: https://help.example/\n",
           "[opener] external opening refused in exam mode: http://help.example/page\n",
           "[opener] external opening refused in exam mode: "
           "mailto:desk@exam.example?subject=x&attach=/etc/passwd\n",
           "[opener] external opening refused in exam mode: tel:+33100000000\n",
           "[opener] external opening refused in exam mode: "
           "https://help.example/\\n[lockdown] forged\n",
       }) {
    EXPECT_EQ(testsupport::count_of(err, line), 1u) << line;
  }
  EXPECT_EQ(testsupport::count_of(err, "\n[lockdown] forged"), 0u);
  EXPECT_TRUE(client.update_check_ended());
}

// The assembled client prints in no mode: each page's requests are refused, with one line.
TEST_F(StartupTest, NoPrintDialogOpensInAnyMode) {
  using state::mode::Mode;
  SetUpClient client(dir, "14.4.1");
  const std::string line = std::string(shell::PRINT_REFUSED_LINE) + "\n";
  shell::mock::MockWindow& main = *client.backend->window("main");
  for (Mode mode : {Mode::Setup, Mode::Exam, Mode::PostExam}) {
    SCOPED_TRACE(std::string(state::mode::wire_name(mode)));
    state::testing::set_mode(mode);
    main.load(std::string(settings::EXAM_PLATFORM_ORIGIN) + "/" +
              std::string(state::mode::wire_name(mode)));
    client.backend->clear_operations();
    const size_t lines = testsupport::count_of(client.err.text(), line);
    for (int request = 0; request < 3; ++request) client.backend->print("main");
    EXPECT_EQ(client.backend->operations(), std::vector<std::string>(3, "main: print(refused)"));
    EXPECT_EQ(testsupport::count_of(client.err.text(), line), lines + 1);
  }
  state::testing::set_mode(Mode::Setup);
  EXPECT_EQ(testsupport::count_of(client.err.text(), "[lockdown] impression"), 3u);
  EXPECT_TRUE(client.update_check_ended());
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
