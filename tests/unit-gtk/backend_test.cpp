// The GTK backend's event loop and windows on a real display (skipped without one).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_backend.h"
#include "shell/shell.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<shell::Backend> backend_or_skip() {
  if (!std::getenv("DISPLAY")) return nullptr;
  return shell::gtk::make_backend();
}

#define REQUIRE_DISPLAY(backend) \
  if (!(backend)) GTEST_SKIP() << "no display"

// Runs `body` on a worker once the loop is ready; the loop then ends with `body`'s code.
int run_with_worker(std::shared_ptr<shell::Backend> backend,
                    std::function<int(shell::AppHandle)> body) {
  shell::Builder builder(std::move(backend));
  builder.setup([body](shell::AppHandle& app) -> shell::Status {
    std::thread([app, body] {
      int code = body(app);
      app.exit(code);
    }).detach();
    return {};
  });
  auto app = builder.build();
  if (!app) return -1;
  return app->run([](shell::AppHandle&, const shell::RunEvent&) {});
}

TEST(GtkLoop, PostedJobsRunOnTheUiThreadInOrder) {
  auto backend = backend_or_skip();
  REQUIRE_DISPLAY(backend);
  std::vector<int> order;
  std::atomic<bool> all_on_ui{true};
  int code = run_with_worker(backend, [&](shell::AppHandle app) {
    EXPECT_FALSE(app.on_ui_thread());
    for (int i = 0; i < 20; ++i) {
      auto posted = app.post([&, i, app] {
        if (!app.on_ui_thread()) all_on_ui = false;
        order.push_back(i);
      });
      EXPECT_TRUE(posted);
    }
    auto reply = app.invoke([&] { return static_cast<int>(order.size()); });
    EXPECT_TRUE(reply);
    return reply ? *reply : -1;
  });
  EXPECT_EQ(code, 20);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(all_on_ui);
}

TEST(GtkLoop, JobsLeftWhenTheLoopEndsAreDroppedAndWaitersWoken) {
  auto backend = backend_or_skip();
  REQUIRE_DISPLAY(backend);
  std::atomic<bool> waiter_posting{false};
  std::atomic<bool> dropped_job_ran{false};
  std::weak_ptr<int> dropped_capture;
  shell::Result<int> waiter_reply = 0;
  std::thread waiter;

  shell::Builder builder(backend);
  builder.setup([&](shell::AppHandle& app) -> shell::Status {
    waiter = std::thread([&, app] {
      waiter_posting = true;
      waiter_reply = app.invoke([] { return 1; });
    });
    auto capture = std::make_shared<int>(7);
    dropped_capture = capture;
    // The first job ends the loop once the waiter's job is queued; the second never runs.
    (void)app.post([&, app] {
      while (!waiter_posting) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      app.exit(5);
    });
    (void)app.post([&, capture] { dropped_job_ran = true; });
    return {};
  });
  auto app = builder.build();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run([](shell::AppHandle&, const shell::RunEvent&) {}), 5);
  waiter.join();
  EXPECT_FALSE(dropped_job_ran);
  EXPECT_TRUE(dropped_capture.expired());
  ASSERT_FALSE(waiter_reply);
  EXPECT_EQ(waiter_reply.error(), "receiving on a closed channel");
  EXPECT_FALSE(app->handle().post([] {}));
}

TEST(GtkWindow, OperationsReachTheNativeWindow) {
  auto backend = backend_or_skip();
  REQUIRE_DISPLAY(backend);
  shell::Builder builder(backend);
  std::optional<shell::Window> window;
  builder.setup([&](shell::AppHandle& app) -> shell::Status {
    shell::WindowConfig config;
    config.label = "t";
    config.url = "about:blank";
    config.title = "first";
    config.width = 420;
    config.height = 300;
    auto created = app.create_window(config);
    if (!created) return std::unexpected(created.error());
    window = *created;
    std::thread([app, w = *created]() mutable {
      auto wait_for = [](auto done) {
        for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(20ms);
        return done();
      };
      EXPECT_TRUE(wait_for([&] {
        auto size = w.inner_size();
        return size && *size == std::pair<double, double>{420, 300};
      }));
      EXPECT_TRUE(w.set_title("second"));
      EXPECT_TRUE(w.set_decorations(false));
      EXPECT_TRUE(w.set_resizable(false));
      EXPECT_TRUE(w.set_size(500, 360));
      EXPECT_TRUE(w.set_skip_taskbar(true));
      EXPECT_EQ(w.title().value_or(""), "second");
      EXPECT_EQ(w.is_decorated().value_or(true), false);
      EXPECT_EQ(w.is_resizable().value_or(true), false);
      EXPECT_TRUE(w.is_visible().value_or(false));
      // A window that is not resizable still takes a new size.
      EXPECT_TRUE(wait_for([&] {
        auto size = w.inner_size();
        return size && *size == std::pair<double, double>{500, 360};
      }));
      EXPECT_EQ(w.url().value_or(""), "about:blank");
      auto handle = w.native_handle();
      ASSERT_TRUE(handle);
      EXPECT_EQ(handle->kind, shell::NativeHandle::Kind::PlatformView);
      EXPECT_NE(handle->view.window, nullptr);
      EXPECT_TRUE(w.close());
      EXPECT_TRUE(wait_for([&] { return !app.get_window("t"); }));
      EXPECT_FALSE(w.set_title("gone"));
    }).detach();
    return {};
  });
  auto app = builder.build();
  ASSERT_TRUE(app);
  // Closing the last window asks the loop to end (exit code 0).
  EXPECT_EQ(app->run([](shell::AppHandle&, const shell::RunEvent&) {}), 0);
}

}  // namespace
