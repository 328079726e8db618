// The GTK backend's event loop and windows on a real display (skipped without one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/shell.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;

// Returns null when DISPLAY is unset, so tests skip instead of failing. Otherwise it returns the
// GTK backend.
std::shared_ptr<shell::Backend> backend_or_skip() {
  if (!std::getenv("DISPLAY")) return nullptr;
  return shell::gtk::make_backend();
}

// Expands to an unbraced if whose GTEST_SKIP returns from the test body, so it must stand alone as
// a statement at the top of a test.
#define REQUIRE_DISPLAY(backend) \
  if (!(backend)) GTEST_SKIP() << "no display"

// Runs `body` on a worker once the loop is ready; the loop then ends with `body`'s code.
int run_with_worker(std::shared_ptr<shell::Backend> backend,
                    std::function<int(shell::AppHandle)> body) {
  shell::Builder builder(std::move(backend));
  // Setup only starts the worker and returns at once. The loop cannot run until setup returns, and
  // the worker's posts and invokes need a running loop.
  builder.setup([body](shell::AppHandle& app) -> shell::Status {
    std::thread([app, body] {
      int code = body(app);
      // body's return value becomes the exit code, so run returns it.
      app.exit(code);
    }).detach();
    return {};
  });
  auto app = builder.build();
  // A failed build returns -1, which no test expects, so it shows up as a mismatched code.
  if (!app) return -1;
  return app->run([](shell::AppHandle&, const shell::RunEvent&) {});
}

TEST(GtkLoop, PostedJobsRunOnTheUiThreadInOrder) {
  auto backend = backend_or_skip();
  REQUIRE_DISPLAY(backend);
  std::vector<int> order;
  // order is touched only by jobs on the UI thread and read only after run returns, so it needs no
  // lock. all_on_ui is atomic all the same.
  std::atomic<bool> all_on_ui{true};
  int code = run_with_worker(backend, [&](shell::AppHandle app) {
    EXPECT_FALSE(app.on_ui_thread());
    for (int i = 0; i < 20; ++i) {
      // app is captured by value, so each job keeps a handle of its own rather than a reference
      // into the worker's frame.
      auto posted = app.post([&, i, app] {
        if (!app.on_ui_thread()) all_on_ui = false;
        order.push_back(i);
      });
      EXPECT_TRUE(posted);
    }
    // The invoked job is queued after the 20 posts. A reply of 20 therefore shows that all 20
    // posts had already run, first in, first out, before it.
    auto reply = app.invoke([&] { return static_cast<int>(order.size()); });
    EXPECT_TRUE(reply);
    return reply ? *reply : -1;
  });
  EXPECT_EQ(code, 20);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(all_on_ui);
}

// Delayed jobs run on the UI thread in the order of their times, never before them, and not at
// all once the loop has ended.
TEST(GtkLoop, DelayedJobsRunOnTheUiThreadNotBeforeTheirTime) {
  auto backend = backend_or_skip();
  REQUIRE_DISPLAY(backend);
  using std::chrono::milliseconds;
  // For each job, records its id, whether it ran on the UI thread, and whether it ran no earlier
  // than its delay.
  struct Ran {
    int job;
    bool on_ui, in_time;
  };
  std::vector<Ran> ran;
  std::atomic<bool> late_job_ran{false};
  shell::Builder builder(backend);
  builder.setup([&](shell::AppHandle& app) -> shell::Status {
    const auto start = backend->now_impl();
    // The delays are 120, 0 and 40 ms, so jobs must run in the order 2, 3, 1. Job 1, the last due,
    // ends the loop with 0.
    for (auto [job, delay] : {std::pair{1, 120}, {2, 0}, {3, 40}}) {
      auto posted = backend->post_after_impl(milliseconds(delay), [&, app, start, job, delay] {
        ran.push_back(
            {job, app.on_ui_thread(), backend->now_impl() >= start + milliseconds(delay)});
        if (job == 1) app.exit(0);
      });
      // A failed post becomes setup's status, so build fails and ASSERT_TRUE(app) stops the test.
      if (!posted) return posted;
    }
    // This job is due 10 s out, long after job 1 ends the loop at about 120 ms. It must be
    // dropped, not run.
    return backend->post_after_impl(milliseconds(10'000), [&] { late_job_ran = true; });
  });
  auto app = builder.build();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run([](shell::AppHandle&, const shell::RunEvent&) {}), 0);
  ASSERT_EQ(ran.size(), 3u);
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].job, std::vector<int>({2, 3, 1})[i]);
    EXPECT_TRUE(ran[i].on_ui);
    EXPECT_TRUE(ran[i].in_time);
  }
  // Once the loop has ended, even a zero-delay post is refused.
  EXPECT_FALSE(backend->post_after_impl(milliseconds(0), [] {}));
  EXPECT_FALSE(late_job_ran);
}

// The GTK backend, counting the jobs queued from other threads than the UI thread once each is
// in the queue.
class QueuedFromOthers : public shell::Backend {
 public:
  // Forwards every call to the real backend. The only change is that post_impl counts posts made
  // off the UI thread.
  explicit QueuedFromOthers(std::shared_ptr<shell::Backend> inner) : inner_(std::move(inner)) {}
  // Incremented on the posting thread and read by a job spinning on the UI thread, hence atomic.
  std::atomic<int> queued{0};

  bool on_ui_thread_impl() const override { return inner_->on_ui_thread_impl(); }
  shell::Status post_impl(std::function<void()> job) override {
    auto posted = inner_->post_impl(std::move(job));
    // The count rises only after post_impl has returned success, so a reader that sees it non-zero
    // knows the job is already queued.
    if (posted && !inner_->on_ui_thread_impl()) ++queued;
    return posted;
  }
  std::chrono::steady_clock::time_point now_impl() const override { return inner_->now_impl(); }
  shell::Status post_after_impl(std::chrono::milliseconds delay,
                                std::function<void()> job) override {
    return inner_->post_after_impl(delay, std::move(job));
  }
  int run_impl(shell::AppSink sink) override { return inner_->run_impl(std::move(sink)); }
  void quit_impl(int code) override { inner_->quit_impl(code); }
  void register_scheme_impl(
      const std::string& scheme,
      std::function<shell::SchemeResponse(const shell::SchemeRequest&)> serve) override {
    inner_->register_scheme_impl(scheme, std::move(serve));
  }
  void set_default_icon_impl(const std::vector<uint8_t>& rgba, int width, int height) override {
    inner_->set_default_icon_impl(rgba, width, height);
  }
  shell::Result<std::unique_ptr<shell::WindowBackend>> create_window_impl(
      const shell::WindowConfig& config, shell::WindowSink sink) override {
    return inner_->create_window_impl(config, std::move(sink));
  }
  shell::Status open_external_impl(const std::string& url) override {
    return inner_->open_external_impl(url);
  }

 private:
  std::shared_ptr<shell::Backend> inner_;
};

TEST(GtkLoop, JobsLeftWhenTheLoopEndsAreDroppedAndWaitersWoken) {
  auto gtk = backend_or_skip();
  REQUIRE_DISPLAY(gtk);
  auto backend = std::make_shared<QueuedFromOthers>(gtk);
  std::atomic<bool> dropped_job_ran{false};
  std::weak_ptr<int> dropped_capture;
  // Starts as a success value, so the closed-channel error can only come from the waiter's invoke.
  shell::Result<int> waiter_reply = 0;
  std::thread waiter;

  shell::Builder builder(backend);
  builder.setup([&](shell::AppHandle& app) -> shell::Status {
    // Only the second job holds this pointer. Once run returns, the weak pointer must have
    // expired, which shows the dropped job was destroyed.
    auto capture = std::make_shared<int>(7);
    dropped_capture = capture;
    // The first job ends the loop once the waiter's job is queued behind it; the second job and
    // the waiter's never run.
    (void)app.post([&, app] {
      while (backend->queued == 0) std::this_thread::sleep_for(1ms);
      // Exits only after the waiter's invoke has been counted as queued, so both the second job
      // and the waiter's job are still pending when the loop ends.
      app.exit(5);
    });
    (void)app.post([&, capture] { dropped_job_ran = true; });
    // Invoking from this thread counts as a post off the UI thread, which frees the first job's
    // spin. The thread is joined after run, once its invoke has failed.
    waiter = std::thread([&, app] { waiter_reply = app.invoke([] { return 1; }); });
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
  // The loop has ended, so the handle refuses new jobs.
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
    // The window is copied into the thread, and mutable lets that copy's non-const operations be
    // called.
    std::thread([app, w = *created]() mutable {
      // Polls up to 200 times at 20 ms (about 4 s) and returns the final check, so a size that is
      // not yet in place is retried rather than failed.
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
      // The native handle must be a platform view with a non-null window pointer.
      auto handle = w.native_handle();
      ASSERT_TRUE(handle);
      EXPECT_EQ(handle->kind, shell::NativeHandle::Kind::PlatformView);
      EXPECT_NE(handle->view.window, nullptr);
      EXPECT_TRUE(w.close());
      // Waits until the app no longer finds the window by its label. After that, a setter on the
      // old handle must fail.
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

namespace {

// A page of a custom scheme, served with its charset, reports to a command handler through the
// bridge, then downloads a file it makes. (WebKit downloads nothing from a custom scheme.)
const char* kSchemePage = R"HTML(<!doctype html><html><body><p id="t">été ✓</p><script>
window.__VX_IPC__.invoke('report', {text: document.getElementById('t').textContent,
                                    charset: document.characterSet})
  .then(function (echo) {
    var a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([new Uint8Array(100000)]));
    a.download = 'file.bin';
    document.body.appendChild(a);
    a.click();
  });
</script></body></html>)HTML";

// A page that prints, from its document and from a frame, opens no print dialog: every print()
// returns at once, and the refusal is logged once for the page.
const char* kPrintingPage = R"HTML(<!doctype html><html><body><script>
for (let i = 0; i < 100; ++i) window.print();
const frame = document.createElement('iframe');
frame.onload = function () {
  frame.contentWindow.print();
  window.__VX_IPC__.invoke('report', {printed: true});
};
frame.src = 'vxtest://localhost/frame';
document.body.appendChild(frame);
</script></body></html>)HTML";

TEST(GtkWindow, PrintingOpensNoDialog) {
  auto backend = backend_or_skip();
  REQUIRE_DISPLAY(backend);
  bool reported = false;
  shell::Builder builder(backend);
  // The frame's URL ends in /frame and gets a short page. Every other URL gets the printing page.
  builder.scheme("vxtest", [](shell::AppHandle&, const shell::SchemeRequest& request) {
    const bool frame = request.url.ends_with("/frame");
    return shell::SchemeResponse{200, "text/html; charset=utf-8",
                                 frame ? "<!doctype html><p>frame</p>" : kPrintingPage};
  });
  builder.commands([&](shell::AppHandle& app, shell::Invoke& call) {
    if (call.command != "report") return false;
    // Records the page's printed flag. A reply here shows that 101 print() calls (100 from the
    // document, one from the frame) all returned.
    reported = std::get<shell::Json>(call.payload).value("printed", false);
    call.responder.resolve(nullptr);
    app.exit(0);
    return true;
  });
  builder.setup([](shell::AppHandle& app) -> shell::Status {
    auto created = app.create_window({.label = "main", .url = "vxtest://localhost/"});
    if (!created) return std::unexpected(created.error());
    std::thread([app] {
      // A fallback exit with 1 after 20 s, so the test fails rather than hangs.
      std::this_thread::sleep_for(20s);
      app.exit(1);  // the page never got past print()
    }).detach();
    return {};
  });
  auto app = builder.build();
  ASSERT_TRUE(app);
  // Capture starts before run, so whatever the window writes to stderr while printing is seen.
  testsupport::StderrCapture err;
  EXPECT_EQ(app->run([](shell::AppHandle&, const shell::RunEvent&) {}), 0);
  EXPECT_TRUE(reported);
  // Exactly one refusal line is expected, however many print() calls the page made.
  EXPECT_EQ(testsupport::count_of(err.text(), std::string(shell::PRINT_REFUSED_LINE) + "\n"), 1u);
}

TEST(GtkWindow, SchemePagesCallCommandsAndDownload) {
  auto backend = backend_or_skip();
  REQUIRE_DISPLAY(backend);
  // The directory name includes the process id, so test runs started at the same time do not share
  // it.
  auto dir = std::filesystem::temp_directory_path() / ("vx-gtk-dl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  shell::Json report;
  std::string report_url;
  std::vector<std::string> downloads;
  std::optional<shell::DownloadFinished> finished;

  shell::Builder builder(backend);
  std::vector<std::string> served;
  // Records each URL the scheme serves. Only the page itself is expected, since the blob download
  // is not fetched through this handler.
  builder.scheme("vxtest", [&](shell::AppHandle&, const shell::SchemeRequest& request) {
    served.push_back(request.url);
    return shell::SchemeResponse{200, "text/html; charset=utf-8", kSchemePage};
  });
  builder.commands([&](shell::AppHandle&, shell::Invoke& call) {
    if (call.command != "report") return false;
    report = std::get<shell::Json>(call.payload);
    report_url = call.origin.url;
    call.responder.resolve("ok");
    return true;
  });
  builder.setup([&](shell::AppHandle& app) -> shell::Status {
    shell::WindowConfig config;
    config.label = "main";
    config.url = "vxtest://localhost/";
    // The event is either a request, whose destination is set here, or the finish, which is copied
    // and ends the loop with 0. Returning true lets the download go ahead.
    config.on_download = [&, app](shell::Window&, shell::DownloadEvent event) {
      if (auto* requested = std::get_if<shell::DownloadRequested*>(&event)) {
        downloads.push_back((*requested)->url);
        (*requested)->destination = (dir / "saved.bin").string();
      } else {
        finished = *std::get<shell::DownloadFinished*>(event);
        app.exit(0);
      }
      return true;
    };
    auto created = app.create_window(config);
    if (!created) return std::unexpected(created.error());
    std::thread([app] {
      std::this_thread::sleep_for(20s);
      app.exit(1);  // the download never finished
    }).detach();
    return {};
  });
  auto app = builder.build();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run([](shell::AppHandle&, const shell::RunEvent&) {}), 0);

  EXPECT_EQ(served, std::vector<std::string>{"vxtest://localhost/"});
  EXPECT_EQ(report_url, "vxtest://localhost/");
  EXPECT_EQ(report.value("text", ""), "été ✓");
  // The page reports its character set as UTF-8, taken from the charset in the scheme's content
  // type.
  EXPECT_EQ(report.value("charset", ""), "UTF-8");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_TRUE(downloads[0].starts_with("blob:")) << downloads[0];
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->success);
  EXPECT_EQ(finished->path.value_or(""), (dir / "saved.bin").string());
  // 100000 bytes is the size of the Uint8Array the page wraps in its blob.
  EXPECT_EQ(std::filesystem::file_size(dir / "saved.bin"), 100000u);
  std::filesystem::remove_all(dir);
}

}  // namespace
