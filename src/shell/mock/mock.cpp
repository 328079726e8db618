/*
 * Stands in for the platform backend in tests. MockBackend keeps a job queue, a manual clock with
 * timers, scheme handlers, window registrations and a log of operations. MockWindow records its
 * calls into that log and keeps a state that tests read back. Nothing runs on its own: tests drive
 * work with pump, pump_until and advance, and inject page messages, window events and failures.
 * Both share the backend's mutex, and a shared lifetime record lets windows and responders that
 * outlive the backend skip touching it.
 */
#include "shell/mock/mock.h"

#include <sstream>

namespace shell::mock {
namespace {
std::string b(bool v) { return v ? "true" : "false"; }
// Uses default stream formatting, so 800 gives "800" and 0.5 gives "0.5".
std::string num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}
}  // namespace

// The constructing thread counts as the UI thread for on_ui_thread_impl and responders.
MockBackend::MockBackend() : ui_thread_(std::this_thread::get_id()) {}
MockBackend::~MockBackend() {
  // Taken under the lifetime mutex, so a responder or window holding it either finishes with the
  // backend or sees alive false.
  std::lock_guard lock(lifetime_->mutex);
  lifetime_->alive = false;
}

bool MockBackend::on_ui_thread_impl() const { return std::this_thread::get_id() == ui_thread_; }

Status MockBackend::post_impl(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // After quit, posting fails instead of queueing a job that would never run.
    if (quit_code_) return std::unexpected(std::string("event loop is closed"));
    jobs_.push_back(std::move(job));
  }
  // Wakes pump_until so a job posted from another thread runs without waiting out the 10 ms slice.
  cv_.notify_all();
  return {};
}

std::chrono::steady_clock::time_point MockBackend::now_impl() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Status MockBackend::post_after_impl(std::chrono::milliseconds delay, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (quit_code_) return std::unexpected(std::string("event loop is closed"));
  // The deadline uses the mock clock, so a timer fires only through advance, never by real time
  // passing.
  timers_.emplace(now_ + delay, std::move(job));
  return {};
}

void MockBackend::advance(std::chrono::milliseconds by) {
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // upper_bound makes timers due exactly at now_ fire too. For example, with a timer at 100 ms,
    // advance(100ms) from 0 moves it into jobs_ in deadline order. It still runs only on the next
    // pump.
    auto due = timers_.upper_bound(now_);
    for (auto it = timers_.begin(); it != due; ++it) jobs_.push_back(std::move(it->second));
    timers_.erase(timers_.begin(), due);
  }
  cv_.notify_all();
}

size_t MockBackend::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

int MockBackend::run_impl(AppSink sink) {
  // Returns at once after ready. There is no loop, and queued work runs only when the test pumps.
  sink_ = std::move(sink);
  if (sink_.ready) sink_.ready();
  return 0;
}

void MockBackend::quit_impl(int code) {
  std::deque<std::function<void()>> dropped;
  decltype(timers_) dropped_timers;
  {
    std::lock_guard lock(mutex_);
    // Only the first quit code is kept.
    if (!quit_code_) quit_code_ = code;
    // Queued jobs and timers are moved out and destroyed after the lock is released, so their
    // captured state is freed without holding mutex_.
    dropped.swap(jobs_);
    dropped_timers.swap(timers_);
  }
  cv_.notify_all();
}

void MockBackend::register_scheme_impl(const std::string& scheme,
                                       std::function<SchemeResponse(const SchemeRequest&)> serve) {
  schemes_[scheme] = std::move(serve);
}

void MockBackend::set_default_icon_impl(const std::vector<uint8_t>&, int, int) {}

Result<std::unique_ptr<WindowBackend>> MockBackend::create_window_impl(const WindowConfig& config,
                                                                       WindowSink sink) {
  if (window_failure_) return std::unexpected(*window_failure_);
  // A second window with the same label replaces the earlier map entry.
  auto w = std::make_unique<MockWindow>(*this, config, std::move(sink));
  {
    std::lock_guard lock(mutex_);
    windows_[config.label] = w.get();
  }
  return w;
}

Status MockBackend::open_external_impl(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

size_t MockBackend::pump() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so a job may post more jobs. Those run in this same call, which
    // returns only once the queue is empty.
    job();
    ++ran;
  }
}

size_t MockBackend::pending_jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

bool MockBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The deadline is in real time, unlike the mock clock. Waits are capped at 10 ms so done is
  // rechecked even without a notify.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
  }
}

Result<Json> MockBackend::call(const std::string& label, const std::string& command,
                               Payload payload, const std::string& url) {
  MockWindow* w = window(label);
  if (!w) return std::unexpected(std::string("no mock window ") + label);
  // Loads the requested URL first when it differs, which starts a new document.
  if (!url.empty() && url != w->state().url) w->load(url);
  // The hello answer identifies the current document, and the command message must carry it as
  // "doc".
  auto document = post(label, Json{{"hello", w->state().url}}.dump());
  if (!document) return std::unexpected("hello refused: " + document.error());
  Json message = {{"doc", *document}, {"cmd", command}, {"raw", false}};
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&payload)) {
    message["raw"] = true;
    // Raw bytes travel as a JSON array of numbers, serialized to a string like the JSON arguments.
    message["args"] = Json(*bytes).dump();
  } else {
    message["args"] = std::get<Json>(payload).dump();
  }
  return post(label, message.dump());
}

Result<Json> MockBackend::post(const std::string& label, std::string text) {
  MockWindow* w = window(label);
  if (!w) return std::unexpected(std::string("no mock window ") + label);
  // Shared so a reply arriving after a timeout writes into storage that is still alive.
  auto outcome = std::make_shared<std::optional<Result<Json>>>();
  Responder reply = responder([outcome](bool ok, std::string answer) {
    if (ok)
      *outcome = Json::parse(answer);
    else
      *outcome = std::unexpected(std::move(answer));
  });
  w->sink().page_message(std::move(text), std::move(reply));
  pump_until([&] { return outcome->has_value(); });
  // The reply did not arrive before pump_until gave up.
  if (!outcome->has_value()) return std::unexpected(std::string("call did not settle"));
  return **outcome;
}

Responder MockBackend::responder(std::function<void(bool ok, std::string text)> answer) {
  return Responder([this, lifetime = lifetime_, ui = ui_thread_, answer = std::move(answer)](
                       bool ok, std::string text) {
    // On the UI thread the answer runs at once. From other threads it is posted back, and it is
    // dropped once the backend is gone.
    if (std::this_thread::get_id() == ui) return answer(ok, std::move(text));
    std::lock_guard alive(lifetime->mutex);
    if (lifetime->alive)
      (void)post_impl([answer, ok, text = std::move(text)] { answer(ok, text); });
  });
}

bool MockBackend::window_event(const std::string& label, WindowEvent event) {
  MockWindow* w = window(label);
  if (!w) return false;
  w->sink().window_event(event);
  // The handler sets close_prevented on its copy of the event, and that result is returned to the
  // test.
  return event.close_prevented;
}

void MockBackend::request_exit() {
  if (sink_.exit_requested) sink_.exit_requested();
}

void MockBackend::print(const std::string& label) {
  MockWindow* w = window(label);
  if (!w) return;
  (void)record(label, "print", "refused");
  if (w->sink().print_refused) w->sink().print_refused();
}

void MockBackend::end_web_process(const std::string& label, WebProcessEnd end) {
  if (MockWindow* w = window(label)) w->end_web_process(end);
}

std::optional<SchemeResponse> MockBackend::serve(const std::string& scheme,
                                                 const std::string& url) {
  auto it = schemes_.find(scheme);
  if (it == schemes_.end()) return std::nullopt;
  // Returns nullopt for an unregistered scheme.
  return it->second(SchemeRequest{url});
}

std::vector<std::string> MockBackend::operations() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

void MockBackend::clear_operations() {
  std::lock_guard lock(mutex_);
  ops_.clear();
}

void MockBackend::fail(const std::string& op, std::string error, int times) {
  std::lock_guard lock(mutex_);
  failures_[op] = Failure{std::move(error), times};
}

void MockBackend::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void MockBackend::fail_window_creation(std::string error) { window_failure_ = std::move(error); }

MockWindow* MockBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> MockBackend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<int> MockBackend::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

const WindowConfig* MockBackend::config(const std::string& label) const {
  MockWindow* w = window(label);
  return w ? &w->config() : nullptr;
}

Status MockBackend::record(const std::string& label, const std::string& op,
                           const std::string& args) {
  std::lock_guard lock(mutex_);
  ops_.push_back(label + ": " + op + "(" + args + ")");
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  std::string error = it->second.error;
  // A positive count fails that many calls and then clears. For example, times 2 fails two calls
  // and the third succeeds. Zero or less keeps failing until clear_failures.
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  // The log entry itself stays, marked as failed.
  ops_.back() += " failed";
  return std::unexpected(error);
}

// ---- MockWindow ---------------------------------------------------------------------------

MockWindow::MockWindow(MockBackend& backend, WindowConfig config, WindowSink sink)
    : backend_(backend),
      backend_lifetime_(backend.lifetime_),
      config_(std::move(config)),
      sink_(std::move(sink)) {
  state_.title = config_.title;
  state_.url = config_.url;
  state_.width = config_.width;
  state_.height = config_.height;
  state_.fullscreen = config_.fullscreen;
  load(config_.url);
}

MockWindow::~MockWindow() {
  std::lock_guard alive(backend_lifetime_->mutex);
  // If the backend is already destroyed, its registry is not touched.
  if (!backend_lifetime_->alive) return;
  std::lock_guard lock(backend_.mutex_);
  auto it = backend_.windows_.find(config_.label);
  // Erases only if the entry still points here, since a newer window with the same label may have
  // replaced it.
  if (it != backend_.windows_.end() && it->second == this) backend_.windows_.erase(it);
}

Status MockWindow::op(const std::string& name, const std::string& args,
                      const std::function<void()>& apply) {
  // State changes only when the recorded call succeeds, so an injected failure leaves the window
  // as it was.
  auto status = backend_.record(config_.label, name, args);
  if (status && apply) {
    std::lock_guard lock(mutex_);
    apply();
  }
  return status;
}

Status MockWindow::set_decorations_impl(bool on) {
  return op("set_decorations", b(on), [&] { state_.decorated = on; });
}
Status MockWindow::set_resizable_impl(bool on) {
  return op("set_resizable", b(on), [&] { state_.resizable = on; });
}
Status MockWindow::set_skip_taskbar_impl(bool on) {
  return op("set_skip_taskbar", b(on), [&] { state_.skip_taskbar = on; });
}
Status MockWindow::set_fullscreen_impl(bool on) {
  return op("set_fullscreen", b(on), [&] { state_.fullscreen = on; });
}
Status MockWindow::set_always_on_top_impl(bool on) {
  return op("set_always_on_top", b(on), [&] { state_.always_on_top = on; });
}
Status MockWindow::set_size_impl(double w, double h) {
  return op("set_size", num(w) + ", " + num(h), [&] {
    state_.width = w;
    state_.height = h;
  });
}
Status MockWindow::center_impl() {
  return op("center", "", [&] { state_.centered = true; });
}
Status MockWindow::set_focus_impl() {
  return op("set_focus", "", [&] { state_.focused = true; });
}
Status MockWindow::set_title_impl(const std::string& title) {
  return op("set_title", title, [&] { state_.title = title; });
}
Status MockWindow::toggle_maximize_impl() {
  return op("toggle_maximize", "", [&] { state_.maximized = !state_.maximized; });
}
Status MockWindow::close_impl() {
  auto status = op("close", "", [&] { state_.visible = false; });
  if (status) {
    // A successful close reports Destroyed to the window's sink, as a real window would.
    WindowEvent ev{WindowEventKind::Destroyed};
    sink_.window_event(ev);
  }
  return status;
}

Result<WindowStateSnapshot> MockWindow::state_impl() {
  // Recorded like any other call, so tests can inject a failure into state reads too.
  auto status = backend_.record(config_.label, "state_impl", "");
  if (!status) return std::unexpected(status.error());
  std::lock_guard lock(mutex_);
  return WindowStateSnapshot{.fullscreen = state_.fullscreen,
                             .decorated = state_.decorated,
                             .resizable = state_.resizable,
                             .always_on_top = state_.always_on_top,
                             .focused = state_.focused,
                             .maximized = state_.maximized,
                             .visible = state_.visible,
                             .inner_size = {state_.width, state_.height},
                             .title = state_.title,
                             .url = state_.url};
}

Status MockWindow::eval_impl(const std::string& script) {
  // Logs only the script's length, which keeps the operations log short. The full script goes to
  // evaluated_.
  return op("eval", std::to_string(script.size()) + " bytes",
            [&] { evaluated_.push_back(script); });
}

Status MockWindow::navigate_impl(const std::string& url) {
  auto status = op("navigate", url, nullptr);
  if (status) load(url);
  return status;
}

std::string MockWindow::current_address_impl() {
  std::lock_guard lock(mutex_);
  return state_.address;
}

Status MockWindow::deliver_event_impl(uint64_t document, const std::string& event_json) {
  std::lock_guard lock(mutex_);
  // Events addressed to an earlier document are dropped, since every load bumps document_.
  if (document == document_) delivered_.push_back(Json::parse(event_json));
  return {};
}

Result<NativeHandle> MockWindow::native_handle_impl(platform::WindowRecord& record) {
  std::lock_guard lock(mutex_);
  if (handle_error_) return std::unexpected(*handle_error_);
  NativeHandle h;
  // Reports kind Other when a test asked for it. Otherwise it points the view at the given record.
  h.kind = other_kind_ ? NativeHandle::Kind::Other : NativeHandle::Kind::PlatformView;
  h.view.window = &record;
  return h;
}

MockWindow::State MockWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<std::string> MockWindow::evaluated() const {
  std::lock_guard lock(mutex_);
  return evaluated_;
}

std::vector<Json> MockWindow::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void MockWindow::load(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    // A full load sets both the URL and the address and starts a new document number.
    state_.url = state_.address = url;
    ++document_;
  }
  // The sink is called outside the window mutex.
  if (sink_.document_committed) sink_.document_committed(url);
}

void MockWindow::navigate_within(const std::string& url) {
  std::lock_guard lock(mutex_);
  // Changes only the address. The document number and URL stay the same, as with navigation inside
  // a page.
  state_.address = url;
}

void MockWindow::end_web_process(WebProcessEnd end) {
  // Commits an empty document before reporting the end, so state tied to the old document is
  // cleared first.
  if (sink_.document_committed) sink_.document_committed("");
  if (sink_.web_process_ended) sink_.web_process_ended(end);
}

uint64_t MockWindow::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

void MockWindow::native_handle_error(std::optional<std::string> error, bool other_kind) {
  std::lock_guard lock(mutex_);
  handle_error_ = std::move(error);
  other_kind_ = other_kind;
}

}  // namespace shell::mock
