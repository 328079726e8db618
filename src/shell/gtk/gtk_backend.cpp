// Needs GTK 3.24 and webkit2gtk-4.1 2.40 or later.
#include "shell/gtk/gtk_backend.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/settings.h"
#include "platform/gtk/gtk_platform.h"
#include "runtime/runtime.h"
#include "shell/gtk/compat.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/media.h"
#include "sys/process.h"

namespace shell::gtk {

// ---- UiQueue ------------------------------------------------------------------------------

UiQueue::UiQueue(std::function<void(std::exception_ptr)> on_exception)
    : on_exception_(std::move(on_exception)) {}

// Appends under the lock and schedules at most one idle drain at a time: `scheduled_` stays true
// until drain finds the queue empty. For example, three posts from worker threads before the loop
// wakes make one idle source, and drain then runs all three in posting order.
Status UiQueue::post(std::function<void()> job) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    // After close(), posting fails instead of queuing a job that would never run.
    if (closed_) return std::unexpected(std::string("event loop is closed"));
    jobs_.push_back(std::move(job));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) {
    // g_idle_add_full is safe from any thread; the source holds the queue alive.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<UiQueue>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<UiQueue>*>(data); });
  }
  return {};
}

// A delayed job owned by its GLib timeout: ring() either re-arms it or deletes it. It holds the
// queue only weakly, so a pending timer does not keep a destroyed queue alive; the job is then
// destroyed with the timer.
struct UiQueue::Timer {
  std::weak_ptr<UiQueue> queue;
  std::chrono::steady_clock::time_point due;
  std::function<void()> job;
};

Status UiQueue::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("event loop is closed"));
  }
  // The deadline is fixed here, so each re-arm waits only for what is left, not for the whole
  // delay again.
  arm(new Timer{weak_from_this(), std::chrono::steady_clock::now() + delay, std::move(job)});
  return {};
}

void UiQueue::arm(Timer* timer) {
  using std::chrono::milliseconds;
  // Rounds up to whole milliseconds so the timeout cannot fire before the deadline, and a past
  // deadline clamps to 0. Example: 2.3 ms left gives a 3 ms timeout.
  const auto left = std::chrono::ceil<milliseconds>(timer->due - std::chrono::steady_clock::now());
  g_timeout_add_full(G_PRIORITY_DEFAULT,
                     static_cast<guint>(std::max(left, milliseconds(0)).count()), ring, timer,
                     nullptr);
}

gboolean UiQueue::ring(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  // GLib counts the interval from the loop's time of its last wake-up, which may be earlier.
  if (std::chrono::steady_clock::now() < timer->due) {
    // Woken too early: a fresh timeout for the remaining time replaces this one, which is removed.
    arm(timer);
    return G_SOURCE_REMOVE;
  }
  // The job goes through post() so it runs in order with the other queued jobs; if the queue is
  // gone or closed, the job is destroyed with the timer.
  if (auto queue = timer->queue.lock()) (void)queue->post(std::move(timer->job));
  delete timer;
  return G_SOURCE_REMOVE;
}

void UiQueue::close() {
  // `closed_` is never reset: once set, every later post and post_after fails.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  // The jobs' destructors run here, outside the lock: waiting callers see a closed channel.
}

gboolean UiQueue::drain(gpointer data) {
  // `data` is the heap shared_ptr that post() gave the idle source; the source's destroy notify
  // deletes it, so the queue lives at least as long as the source.
  UiQueue& queue = **static_cast<std::shared_ptr<UiQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex_);
    // The whole batch is taken at once, so jobs posted while it runs wait for the next pass of
    // this source instead of being appended to this one.
    batch.swap(queue.jobs_);
  }
  for (auto& job : batch) {
    {
      std::lock_guard lock(queue.mutex_);
      if (queue.closed_) break;  // the loop ended during this batch: the rest is dropped
    }
    try {
      // An exception from one job goes to `on_exception_`, and the batch goes on unless that
      // handler closed the queue, which the check above catches.
      job();
    } catch (...) {
      if (queue.on_exception_) queue.on_exception_(std::current_exception());
    }
    // Each job is destroyed right after it runs, so its captures are released before the later
    // jobs run.
    job = nullptr;
  }
  std::lock_guard lock(queue.mutex_);
  // Jobs posted during the batch saw `scheduled_` still set and added no source, so this source
  // must run again to reach them.
  if (!queue.jobs_.empty() && !queue.closed_) return G_SOURCE_CONTINUE;
  queue.scheduled_ = false;
  return G_SOURCE_REMOVE;
}

// ---- GtkBackend ---------------------------------------------------------------------------

GtkBackend::GtkBackend()
    : ui_thread_(std::this_thread::get_id()),
      queue_(std::make_shared<UiQueue>([this](std::exception_ptr error) {
        // Only the first job exception is kept; run_impl rethrows it after the loop ends.
        if (!failure_) failure_ = error;
        quit_impl(101);
      })),
      context_(webkit_web_context_new()) {
  // Downloads are announced per web context; on_download_started routes each one to the window
  // whose view started it.
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
}

GtkBackend::~GtkBackend() {
  // The queue is closed first so that a still-pending idle drain or timer runs no more jobs into a
  // backend being torn down.
  queue_->close();
  // Disconnecting before the unref keeps a late download-started from reaching this destroyed
  // object.
  g_signal_handlers_disconnect_by_data(context_, this);
  g_object_unref(context_);
}

bool GtkBackend::on_ui_thread_impl() const { return std::this_thread::get_id() == ui_thread_; }

Status GtkBackend::post_impl(std::function<void()> job) { return queue_->post(std::move(job)); }

std::chrono::steady_clock::time_point GtkBackend::now_impl() const {
  return std::chrono::steady_clock::now();
}

Status GtkBackend::post_after_impl(std::chrono::milliseconds delay, std::function<void()> job) {
  return queue_->post_after(delay, std::move(job));
}

int GtkBackend::run_impl(AppSink sink) {
  sink_ = std::move(sink);
  // The ready callback runs from the first iteration of the main loop, once gtk_main is running,
  // not inside run_impl.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackend*>(self);
        if (backend->sink_.ready) backend->sink_.ready();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // A quit requested before run (quit_pending_) skips the loop entirely.
  if (!quit_pending_) gtk_main();
  // Jobs still queued when the loop ends are destroyed unrun.
  queue_->close();
  // A job's exception ends the loop through quit_impl and surfaces here in the caller of run,
  // after the queue is closed.
  if (failure_) std::rethrow_exception(failure_);
  return exit_code_;
}

void GtkBackend::quit_impl(int code) {
  exit_code_ = code;
  queue_->close();
  // Outside gtk_main there is no loop to stop, so the request is remembered and run_impl returns
  // without entering one.
  if (gtk_main_level() > 0)
    gtk_main_quit();
  else
    quit_pending_ = true;
}

void GtkBackend::register_scheme_impl(const std::string& scheme,
                                      std::function<SchemeResponse(const SchemeRequest&)> serve) {
  using Serve = std::function<SchemeResponse(const SchemeRequest&)>;
  // The handler's std::function is heap-owned by the registration and freed by the destroy notify;
  // each request is served synchronously and finished before the callback returns.
  webkit_web_context_register_uri_scheme(
      context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        const auto& handler = *static_cast<Serve*>(data);
        SchemeResponse response =
            handler(SchemeRequest{webkit_uri_scheme_request_get_uri(request)});
        compat::finish_scheme_request(request, response.status, response.content_type,
                                      response.body);
      },
      new Serve(std::move(serve)), [](gpointer data) { delete static_cast<Serve*>(data); });
  // Pages of the built-in schemes are secure contexts, like the https pages.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), scheme.c_str());
}

void GtkBackend::set_default_icon_impl(const std::vector<uint8_t>& rgba, int width, int height) {
  // Any buffer that is not exactly width × height × 4 bytes is ignored without an error; for 16 ×
  // 16 that is 1024 bytes.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * height * 4) return;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  // 8 bits per channel with alpha, rows packed at width × 4 bytes with no padding.
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

Result<std::unique_ptr<WindowBackend>> GtkBackend::create_window_impl(const WindowConfig& config,
                                                                      WindowSink sink) {
  // An empty address is refused before any widget is made.
  if (config.url.empty()) return std::unexpected(std::string("a window needs an address"));
  return std::make_unique<GtkWindowBackend>(*this, config, std::move(sink));
}

Status GtkBackend::open_external_impl(const std::string& url) {
  // xdg-open runs on a detached task so the UI thread does not wait for it; its failure is only
  // logged, and this call always reports success.
  runtime::spawn_detached([url] {
    auto result = sys::run_tool("/usr/bin/xdg-open", {url});
    if (!result) base::log_line("[shell] xdg-open: " + result.error());
  });
  return {};
}

void GtkBackend::request_exit() {
  if (sink_.exit_requested) sink_.exit_requested();
}

void GtkBackend::track(WebKitWebView* view, GtkWindowBackend* window) { views_[view] = window; }

void GtkBackend::untrack(WebKitWebView* view) { views_.erase(view); }

void GtkBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  // Downloads from views that are not tracked, such as those of a destroyed window, are not handed
  // to any window.
  auto it = backend->views_.find(webkit_download_get_web_view(download));
  if (it != backend->views_.end()) it->second->on_download(download);
}

// ---- Entry --------------------------------------------------------------------------------

std::shared_ptr<Backend> make_backend() {
  // The static initialiser runs once per process; later calls reuse its outcome, so a failed
  // gtk_init_check is never retried.
  static const bool initialised = [] {
    // The process keeps the C locale: number and text formatting must not follow the desktop's.
    gtk_disable_setlocale();
    g_set_prgname(std::string(settings::PACKAGE_NAME).c_str());
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_set_application_name(std::string(settings::PRODUCT_NAME).c_str());
    platform::gtk::install_screen_source();
    platform::gtk::install_presentation();
    install_webview_media();
    return true;
  }();
  if (!initialised) return nullptr;
  // Each call builds a new backend, each with its own WebKitWebContext.
  return std::make_shared<GtkBackend>();
}

}  // namespace shell::gtk
