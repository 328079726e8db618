// The mock runtime: a shell backend without a display. It records window operations, lets tests
// fail chosen operations, deliver page calls, window events and run events, and runs posted jobs
// when the test pumps it. The UI thread is the thread that created the backend.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace shell::mock {

class MockWindow;

class MockBackend : public Backend {
 public:
  MockBackend();
  ~MockBackend() override;

  // ---- Backend ----
  bool on_ui_thread_impl() const override;
  Status post_impl(std::function<void()> job) override;
  std::chrono::steady_clock::time_point now_impl() const override;
  Status post_after_impl(std::chrono::milliseconds delay, std::function<void()> job) override;
  int run_impl(AppSink sink) override;
  void quit_impl(int code) override;
  void register_scheme_impl(const std::string& scheme,
                            std::function<SchemeResponse(const SchemeRequest&)> serve) override;
  void set_default_icon_impl(const std::vector<uint8_t>& rgba, int width, int height) override;
  Result<std::unique_ptr<WindowBackend>> create_window_impl(const WindowConfig& config,
                                                            WindowSink sink) override;
  Status open_external_impl(const std::string& url) override;

  // ---- Test controls (UI thread unless said) ----
  // Runs the jobs queued so far (and those they queue); returns how many ran.
  size_t pump();
  // Pumps until `done` holds or `timeout` passes; returns whether it holds.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  size_t pending_jobs() const;  // any thread

  // The loop's clock (now_impl) stands still until advance() moves it on by `by`; the delayed
  // jobs due by then are queued in the order of their times, for the next pump.
  void advance(std::chrono::milliseconds by);
  size_t pending_timers() const;  // delayed jobs not yet due (any thread)

  // A page call from the current document of window `label`, sent as the bridge's own half
  // sends it. With `url` other than the window's address, a document at `url` is loaded first.
  // Pumps until the call settles.
  Result<Json> call(const std::string& label, const std::string& command,
                    Payload payload = Json::object(), const std::string& url = {});
  // One message of the bridge's own half of window `label`'s top-level document, as text.
  // Pumps until it settles.
  Result<Json> post(const std::string& label, std::string text);
  // A responder as the backend's windows give their page calls, like the WebKitGTK backend's:
  // `answer` runs at once when it is settled on the UI thread; settled on another thread, the
  // answer is posted to the UI thread (the next pump runs it), or dropped once the loop has
  // ended or the backend is gone.
  Responder responder(std::function<void(bool ok, std::string text)> answer);
  // Delivers a window event; returns whether a close was prevented.
  bool window_event(const std::string& label, WindowEvent event);
  void request_exit();  // the user asks to quit
  // A print request of window `label`'s web view, as a page's print() makes it: refused, as the
  // WebKitGTK backend refuses every one (recorded as "print(refused)").
  void print(const std::string& label);
  // Ends the web process of window `label` as the engine reports it: the page is gone; the core
  // then reloads the window's current address through navigate_impl, now or later.
  void end_web_process(const std::string& label, WebProcessEnd end);
  // Serves a custom-scheme request as the web view would.
  std::optional<SchemeResponse> serve(const std::string& scheme, const std::string& url);

  // Recorded operations of all windows, "label: op(args)", in order (any thread).
  std::vector<std::string> operations() const;
  void clear_operations();
  // The next operations named `op` ("set_fullscreen", "eval", ...) on any window fail with
  // `error` (all of them until cleared when `times` is 0).
  void fail(const std::string& op, std::string error, int times = 0);
  void clear_failures();
  // Window creation fails with `error`.
  void fail_window_creation(std::string error);

  MockWindow* window(const std::string& label) const;
  std::vector<std::string> opened_urls() const;
  std::optional<int> quit_code() const;
  const WindowConfig* config(const std::string& label) const;

  // Internal: records and checks an operation.
  Status record(const std::string& label, const std::string& op, const std::string& args);

 private:
  std::thread::id ui_thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // Delayed jobs by due time; those of one time in the order they were posted.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  std::vector<std::string> ops_;
  struct Failure {
    std::string error;
    int remaining;  // 0: forever
  };
  std::map<std::string, Failure> failures_;
  std::optional<std::string> window_failure_;
  std::map<std::string, std::function<SchemeResponse(const SchemeRequest&)>> schemes_;
  std::map<std::string, MockWindow*> windows_;
  // Outlives the backend for the windows that do (a detached task may hold the last reference to
  // a window): they unregister only while the backend is alive.
  struct Lifetime {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  std::vector<std::string> opened_;
  std::optional<int> quit_code_;
  AppSink sink_;
  friend class MockWindow;
};

class MockWindow : public WindowBackend {
 public:
  MockWindow(MockBackend& backend, WindowConfig config, WindowSink sink);
  ~MockWindow() override;

  Status set_decorations_impl(bool on) override;
  Status set_resizable_impl(bool on) override;
  Status set_skip_taskbar_impl(bool on) override;
  Status set_fullscreen_impl(bool on) override;
  Status set_always_on_top_impl(bool on) override;
  Status set_size_impl(double width, double height) override;
  Status center_impl() override;
  Status set_focus_impl() override;
  Status set_title_impl(const std::string& title) override;
  Status toggle_maximize_impl() override;
  Status close_impl() override;
  Result<WindowStateSnapshot> state_impl() override;
  Status eval_impl(const std::string& script) override;
  Status navigate_impl(const std::string& url) override;
  std::string current_address_impl() override;
  Status deliver_event_impl(uint64_t document, const std::string& event_json) override;
  Result<NativeHandle> native_handle_impl(platform::WindowRecord& record) override;
  platform::WebView* native_webview_impl() override { return nullptr; }

  // State the operations left, for assertions.
  struct State {
    bool decorated = true, resizable = true, skip_taskbar = false, fullscreen = false;
    bool always_on_top = false, focused = false, maximized = false, visible = true;
    bool centered = false;
    double width = 0, height = 0;
    std::string title, url;
    std::string address;  // the current address: url, or a same-document navigation's since
  };
  State state() const;
  std::vector<std::string> evaluated() const;  // scripts evaluated, in order
  std::vector<Json> delivered() const;         // events delivered to the page, in order
  uint64_t document() const;                   // the number of the current document
  WindowSink& sink() { return sink_; }
  const WindowConfig& config() const { return config_; }
  // Simulates a new document committed at `url`: listeners are gone, the address changes.
  // Events for an earlier document are not delivered to it.
  void load(const std::string& url);
  // A same-document navigation (history.pushState, a fragment): the view's current address
  // changes, the document stays.
  void navigate_within(const std::string& url);
  // The web process ends (MockBackend::end_web_process).
  void end_web_process(WebProcessEnd end);
  // Makes the native handle unavailable (error text) or of another kind.
  void native_handle_error(std::optional<std::string> error, bool other_kind = false);

 private:
  Status op(const std::string& name, const std::string& args, const std::function<void()>& apply);
  MockBackend& backend_;  // used only while the core, and with it the backend, is alive
  std::shared_ptr<MockBackend::Lifetime> backend_lifetime_;
  WindowConfig config_;
  WindowSink sink_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<std::string> evaluated_;
  std::vector<Json> delivered_;
  uint64_t document_ = 0;
  std::optional<std::string> handle_error_;
  bool other_kind_ = false;
};

}  // namespace shell::mock
