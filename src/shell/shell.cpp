/*
 * Implements the public shell API on top of a Backend, with Core as the state that every handle
 * shares. A Responder settles a page call at most once, and rejects the call if every copy is
 * dropped unsettled. Window and AppHandle methods run their work directly on the UI thread. From
 * other threads they post the work, or wait for it through invoke, and recheck that the window is
 * alive and has its native part when the work runs. The sinks that create_window hands to the
 * backend hold weak pointers, so the backend's events reach Core only while the window and the
 * Core exist. Core orders the run events Ready, ExitRequested and Exit, checks page calls against
 * the current document and the permissions, and limits reloads after a web process ends through
 * ReloadSchedule.
 */
#include <cstdio>

#include "base/log.h"
#include "base/settings.h"
#include "runtime/runtime.h"
#include "shell/core.h"
#include "sys/text.h"

namespace shell {

// ---- Responder ----------------------------------------------------------------------------

struct Responder::State {
  // Called at most once: `done` is the one flag that every settle path exchanges.
  Settle settle;
  std::atomic<bool> done{false};
  // Runs when the last Responder copy goes away; if nobody settled, the page still gets a
  // rejection instead of waiting forever.
  ~State() {
    if (!done.exchange(true) && settle) settle(false, "command ended without a reply");
  }
};

// Copies of a Responder share this State, so whichever copy settles first wins on any thread.
Responder::Responder(Settle settle) : state_(std::make_shared<State>()) {
  state_->settle = std::move(settle);
}

// The atomic exchange makes a second settle a no-op, so resolve followed by reject sends only the
// resolve; a Responder without state ignores every call.
void Responder::resolve(const Json& value) const {
  if (state_ && !state_->done.exchange(true)) state_->settle(true, value.dump());
}

// The text is passed on as it is, without parsing, so the caller must supply valid JSON.
void Responder::resolve_json_text(std::string json) const {
  if (state_ && !state_->done.exchange(true)) state_->settle(true, std::move(json));
}

void Responder::reject(std::string error) const {
  if (state_ && !state_->done.exchange(true)) state_->settle(false, std::move(error));
}

// ---- JSON text ----------------------------------------------------------------------------

std::string compact_text(const OrderedJson& json) {
  // One line (indent -1), non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of throwing.
  return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// ---- Defaults -----------------------------------------------------------------------------

Permissions default_permissions() {
  Permissions p;
  // Any command is admitted, but only from the window labelled settings::MAIN_WINDOW.
  p.admits = [](const CallOrigin& origin, std::string_view) {
    return origin.window_label == settings::MAIN_WINDOW;
  };
  // A URL passes only if it starts with one of OPENER_URL_PREFIXES; an empty prefix list refuses
  // everything.
  p.opener_allows = [](std::string_view url) {
    for (std::string_view prefix : OPENER_URL_PREFIXES)
      if (url.starts_with(prefix)) return true;
    return false;
  };
  return p;
}

std::string_view RunEvent::name() const {
  switch (kind) {
    case RunEventKind::Ready:
      return "Ready";
    case RunEventKind::ExitRequested:
      return "ExitRequested";
    case RunEventKind::Exit:
      return "Exit";
  }
  // Reached only by a kind value outside the enumerators.
  return "Unknown";
}

// ---- Window -------------------------------------------------------------------------------

namespace {
// Not a std::string: a detached task may still ask a window for something while the process runs
// its exit-time destructors.
constexpr std::string_view kGone = "window not found";
}  // namespace

Window::Window(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

const std::string& Window::label() const {
  // A static, so that a reference can still be returned for a Window without state.
  static const std::string empty;
  return state_ ? state_->label : empty;
}

AppHandle Window::app() const { return state_ ? AppHandle(state_->core.lock()) : AppHandle(); }

// On the UI thread the body's Status is returned. From another thread only the posting result
// comes back, and the body's own error is dropped when the job later runs.
Status Window::run_setter(std::function<Status(WindowState&)> body) {
  if (!state_ || !state_->alive) return std::unexpected(std::string(kGone));
  auto core = state_->core.lock();
  if (!core) return std::unexpected(std::string(kGone));
  if (core->backend->on_ui_thread_impl()) {
    // The window is registered only after native is set; this check still refuses windows whose
    // native part is gone.
    if (!state_->native) return std::unexpected(std::string(kGone));
    return body(*state_);
  }
  // Copying the shared_ptr keeps WindowState alive until the posted job has run, even if the
  // Window is destroyed first.
  auto state = state_;
  return core->backend->post_impl([state, body = std::move(body)] {
    if (state->alive && state->native) (void)body(*state);
  });
}

// Like run_setter, but off the UI thread it hands the work to AppHandle::invoke so that the caller
// receives the body's value.
template <class T>
Result<T> Window::run_query(std::function<Result<T>(WindowState&)> body) {
  if (!state_ || !state_->alive) return std::unexpected(std::string(kGone));
  auto core = state_->core.lock();
  if (!core) return std::unexpected(std::string(kGone));
  if (core->backend->on_ui_thread_impl()) {
    if (!state_->native) return std::unexpected(std::string(kGone));
    return body(*state_);
  }
  auto state = state_;
  auto reply = AppHandle(core).invoke([state, body]() -> Result<T> {
    if (!state->alive || !state->native) return std::unexpected(std::string(kGone));
    return body(*state);
  });
  // An invoke failure is passed on as it is; otherwise the body's own Result is returned, error
  // included.
  if (!reply) return std::unexpected(reply.error());
  return *reply;
}

namespace {
// A setter's body: `impl` of the window's backend with `args`.
template <class... P, class... A>
std::function<Status(WindowState&)> calling(Status (WindowBackend::*impl)(P...), A... args) {
  // The arguments are captured by value, so a moved title or script lives in the closure until the
  // body runs; ws.native is checked non-null by the caller.
  return [=](WindowState& ws) { return (ws.native.get()->*impl)(args...); };
}
}  // namespace

Status Window::set_decorations(bool on) {
  return run_setter(calling(&WindowBackend::set_decorations_impl, on));
}
Status Window::set_resizable(bool on) {
  return run_setter(calling(&WindowBackend::set_resizable_impl, on));
}
Status Window::set_skip_taskbar(bool on) {
  return run_setter(calling(&WindowBackend::set_skip_taskbar_impl, on));
}
Status Window::set_fullscreen(bool on) {
  return run_setter(calling(&WindowBackend::set_fullscreen_impl, on));
}
Status Window::set_always_on_top(bool on) {
  return run_setter(calling(&WindowBackend::set_always_on_top_impl, on));
}
Status Window::set_size(double width, double height) {
  return run_setter(calling(&WindowBackend::set_size_impl, width, height));
}
Status Window::center() { return run_setter(calling(&WindowBackend::center_impl)); }
Status Window::set_focus() { return run_setter(calling(&WindowBackend::set_focus_impl)); }
Status Window::set_title(std::string title) {
  return run_setter(calling(&WindowBackend::set_title_impl, std::move(title)));
}
Status Window::toggle_maximize() {
  return run_setter(calling(&WindowBackend::toggle_maximize_impl));
}
Status Window::close() { return run_setter(calling(&WindowBackend::close_impl)); }
Status Window::eval(std::string script) {
  return run_setter(calling(&WindowBackend::eval_impl, std::move(script)));
}
Status Window::navigate(std::string url) {
  return run_setter(calling(&WindowBackend::navigate_impl, std::move(url)));
}

template <class T>
Result<T> Window::read_state(T WindowStateSnapshot::*field) {
  auto snapshot =
      run_query<WindowStateSnapshot>([](WindowState& ws) { return ws.native->state_impl(); });
  if (!snapshot) return std::unexpected(snapshot.error());
  return (*snapshot).*field;
}

Result<bool> Window::is_fullscreen() { return read_state(&WindowStateSnapshot::fullscreen); }
Result<bool> Window::is_decorated() { return read_state(&WindowStateSnapshot::decorated); }
Result<bool> Window::is_resizable() { return read_state(&WindowStateSnapshot::resizable); }
Result<bool> Window::is_always_on_top() { return read_state(&WindowStateSnapshot::always_on_top); }
Result<bool> Window::is_focused() { return read_state(&WindowStateSnapshot::focused); }
Result<bool> Window::is_maximized() { return read_state(&WindowStateSnapshot::maximized); }
Result<bool> Window::is_visible() { return read_state(&WindowStateSnapshot::visible); }
Result<std::pair<double, double>> Window::inner_size() {
  return read_state(&WindowStateSnapshot::inner_size);
}
Result<std::string> Window::title() { return read_state(&WindowStateSnapshot::title); }
Result<std::string> Window::url() { return read_state(&WindowStateSnapshot::url); }
Result<NativeHandle> Window::native_handle() {
  // Uses the window's own record as the backend's argument.
  return run_query<NativeHandle>(
      [](WindowState& ws) { return ws.native->native_handle_impl(ws.record); });
}

// `step` may receive nullptr, as a backend without a native web view returns; called off the UI
// thread, it runs later from the posted job.
Status Window::with_webview(std::function<void(platform::WebView*)> step) {
  return run_setter([step = std::move(step)](WindowState& w) -> Status {
    step(w.native->native_webview_impl());
    return {};
  });
}

// The handler list is changed only on the UI thread. One added from another thread is pushed by a
// posted job, so it misses events delivered before that job runs.
void Window::on_window_event(WindowEventHandler handler) {
  if (!state_) return;
  auto core = state_->core.lock();
  if (!core) return;
  if (core->backend->on_ui_thread_impl()) {
    state_->handlers.push_back(std::move(handler));
  } else {
    auto state = state_;
    (void)core->backend->post_impl(
        [state, handler = std::move(handler)] { state->handlers.push_back(handler); });
  }
}

// ---- AppHandle ----------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(label);
  // Windows marked dead are hidden even if still in the map.
  if (it == core_->windows.end() || !it->second->alive) return std::nullopt;
  return Window(it->second);
}

Result<Window> AppHandle::create_window(WindowConfig config) const {
  if (!core_) return std::unexpected(std::string("application is gone"));
  // Windows are created only on the UI thread.
  if (!core_->backend->on_ui_thread_impl())
    return std::unexpected(std::string("windows are created on the UI thread"));
  {
    std::lock_guard lock(core_->windows_mutex);
    // A duplicate label fails before any backend work is done.
    if (core_->windows.contains(config.label))
      return std::unexpected("a window with label `" + config.label + "` already exists");
  }
  auto state = std::make_shared<WindowState>();
  state->core = core_;
  state->label = config.label;
  state->on_download = config.on_download;

  // The page's half of the bridge in every frame, so that a sub-frame's calls are refused at
  // once; the link handling only where the opener serves it, in the top-level document.
  std::vector<InitScript> scripts{{bridge_script(), false}};
  if (core_->opener) scripts.push_back({opener_script(), true});
  // The scripts end up ordered as: bridge, then opener (if set), then the config's own scripts.
  scripts.insert(scripts.end(), config.init_scripts.begin(), config.init_scripts.end());
  config.init_scripts = std::move(scripts);

  std::weak_ptr<WindowState> weak = state;
  std::weak_ptr<Core> weak_core = core_;
  WindowSink sink;
  // A call that arrives after the window or the Core is gone is rejected at once, so the page
  // still gets an answer.
  sink.page_message = [weak, weak_core](std::string text, Responder reply) {
    auto w = weak.lock();
    auto c = weak_core.lock();
    if (!w || !c) {
      reply.reject("window not found");
      return;
    }
    c->guard([&] { c->page_message(w, text, std::move(reply)); });
  };
  sink.window_event = [weak, weak_core](WindowEvent& event) {
    auto w = weak.lock();
    auto c = weak_core.lock();
    if (w && c) c->guard([&] { c->window_event(w, event); });
  };
  // Unlike the other callbacks, this one calls Core without guard.
  sink.document_committed = [weak, weak_core](std::string url) {
    auto w = weak.lock();
    auto c = weak_core.lock();
    if (w && c) c->document_committed(w, std::move(url));
  };
  sink.download = [weak, weak_core](DownloadEvent event) {
    auto w = weak.lock();
    auto c = weak_core.lock();
    // A download is allowed when the window has no on_download hook, or when the window or the
    // Core is gone.
    bool allow = true;
    if (w && c && w->on_download) {
      c->guard([&] {
        Window win(w);
        allow = w->on_download(win, event);
      });
    }
    return allow;
  };

  sink.print_refused = [weak, weak_core] {
    auto w = weak.lock();
    auto c = weak_core.lock();
    if (w && c) c->guard([&] { c->print_refused(w); });
  };
  sink.web_process_ended = [weak, weak_core](WebProcessEnd end) {
    auto w = weak.lock();
    auto c = weak_core.lock();
    if (w && c) c->guard([&] { c->web_process_ended(w, end); });
  };

  auto native = core_->backend->create_window_impl(config, std::move(sink));
  // On failure nothing is registered, so the label stays free for another try.
  if (!native) return std::unexpected(native.error());
  state->native = std::move(*native);
  {
    std::lock_guard lock(core_->windows_mutex);
    core_->windows[state->label] = state;
  }
  return Window(state);
}

// The target list is copied under the lock and delivered outside it. Dead windows in the copy are
// skipped by deliver.
Status AppHandle::emit(std::string_view event, const OrderedJson& payload) const {
  if (!core_) return std::unexpected(std::string("application is gone"));
  std::vector<std::shared_ptr<WindowState>> targets;
  {
    std::lock_guard lock(core_->windows_mutex);
    for (auto& [_, w] : core_->windows) targets.push_back(w);
  }
  auto core = core_;
  auto job = [core, targets, event = std::string(event), payload] {
    for (auto& w : targets) core->deliver(w, event, payload);
  };
  if (core_->backend->on_ui_thread_impl()) {
    job();
    return {};
  }
  return core_->backend->post_impl(std::move(job));
}

Status AppHandle::emit_to(std::string_view label, std::string_view event,
                          const OrderedJson& payload) const {
  std::shared_ptr<WindowState> target;
  {
    std::lock_guard lock(core_->windows_mutex);
    auto it = core_->windows.find(label);
    if (it != core_->windows.end() && it->second->alive) target = it->second;
  }
  // An unknown label, or a dead window, gives "window not found".
  if (!target) return std::unexpected(std::string(kGone));
  auto core = core_;
  auto job = [core, target, event = std::string(event), payload] {
    core->deliver(target, event, payload);
  };
  if (core_->backend->on_ui_thread_impl()) {
    job();
    return {};
  }
  return core_->backend->post_impl(std::move(job));
}

Status AppHandle::post(std::function<void()> job) const {
  if (!core_) return std::unexpected(std::string("application is gone"));
  std::weak_ptr<Core> weak = core_;
  // The job is skipped if the Core is gone by the time it runs, and otherwise runs through guard.
  return core_->backend->post_impl([weak, job = std::move(job)] {
    if (auto c = weak.lock()) c->guard(job);
  });
}

bool AppHandle::on_ui_thread() const { return core_ && core_->backend->on_ui_thread_impl(); }

void AppHandle::exit(int code) const {
  if (!core_) return;
  if (on_ui_thread()) {
    core_->quit(code);
  } else {
    auto core = core_;
    (void)core_->backend->post_impl([core, code] { core->quit(code); });
  }
}

const AppInfo& AppHandle::info() const {
  static const AppInfo none;
  return core_ ? core_->info : none;
}

// ---- Core ---------------------------------------------------------------------------------

void Core::fail(std::exception_ptr error) {
  // Only the first failure is kept, to be rethrown by run or start; later ones are dropped, and
  // the exit code is 101.
  if (!failure) failure = error;
  quit(101);
}

void Core::on_ready() {
  VX_ASSERT_UI_THREAD(*this);
  guard([&] {
    if (setup_hook) {
      AppHandle h = handle();
      auto status = setup_hook(h);
      // A failed setup goes to the panic hook and then throws, so Ready is not reported.
      if (!status) {
        std::string message = "failed to setup app: " + status.error();
        runtime::run_panic_hook({message, runtime::thread_name()});
        throw runtime::Panic(message);
      }
    }
    if (run_handler) {
      AppHandle h = handle();
      run_handler(h, RunEvent{RunEventKind::Ready});
    }
  });
}

void Core::on_exit_requested() {
  VX_ASSERT_UI_THREAD(*this);
  guard([&] {
    if (run_handler) {
      AppHandle h = handle();
      run_handler(h, RunEvent{RunEventKind::ExitRequested});
    }
  });
  // Runs whether or not the handler acted. If the handler already called exit(3), this quit(0) is
  // a no-op and 3 stands.
  quit(0);
}

void Core::quit(int code) {
  // The exchange lets only the first quit through. With a blocking loop, App::run reports Exit
  // after run_impl returns; otherwise it is reported here.
  if (exited.exchange(true)) return;
  backend->quit_impl(code);
  if (!blocking_loop) finish(code);
}

void Core::finish(int code) {
  guard([&] {
    if (run_handler) {
      AppHandle h = handle();
      run_handler(h, RunEvent{RunEventKind::Exit, code});
    }
  });
}

void Core::window_event(const std::shared_ptr<WindowState>& window, WindowEvent& event) {
  VX_ASSERT_UI_THREAD(*this);
  Window w(window);
  // Iterates over a copy, so a handler that adds a handler does not disturb the loop.
  auto handlers = window->handlers;
  for (auto& h : handlers) h(w, event);
  if (event.kind == WindowEventKind::Destroyed) {
    // Marked dead before it is erased, so handles still held elsewhere refuse work from now on.
    window->alive = false;
    bool last;
    {
      std::lock_guard lock(windows_mutex);
      windows.erase(window->label);
      last = windows.empty();
    }
    // Closing the last window counts as the user asking to quit.
    if (last) on_exit_requested();
  }
}

Status Core::open_external(const std::string& url) {
  if (opener_gate)
    if (auto allowed = opener_gate(url); !allowed) return allowed;
  return backend->open_external_impl(url);
}

void Core::print_refused(const std::shared_ptr<WindowState>& window) {
  VX_ASSERT_UI_THREAD(*this);
  // Once per document: a page that prints in a loop writes one line.
  if (window->print_refusal_logged == window->document) return;
  window->print_refusal_logged = window->document;
  base::log_line(std::string(PRINT_REFUSED_LINE));
}

void Core::web_process_ended(const std::shared_ptr<WindowState>& window, WebProcessEnd end) {
  VX_ASSERT_UI_THREAD(*this);
  // No reload when the client ended the process itself, or once the app is exiting.
  if (end == WebProcessEnd::TerminatedByClient || exited) return;
  const auto now = backend->now_impl();
  // Now reloads at once; Pending means a delayed reload is already set, so nothing more is done;
  // Later falls through to schedule one.
  switch (window->reloads.ended(now)) {
    case ReloadSchedule::Next::Now:
      reload(window);
      return;
    case ReloadSchedule::Next::Pending:
      return;
    case ReloadSchedule::Next::Later:
      break;
  }
  using std::chrono::ceil;
  // Rounded up to whole milliseconds, so that the job never runs before pending_at; an early run
  // would find reload_due false and no reload would follow.
  const auto delay = ceil<std::chrono::milliseconds>(*window->reloads.pending_at() - now);
  base::log_line("[shell] web process ended after " + std::to_string(ReloadSchedule::kLimit) +
                 " reloads within " + std::to_string(ReloadSchedule::kWindow.count()) +
                 " s: next reload in " + std::to_string(ceil<std::chrono::seconds>(delay).count()) +
                 " s");
  std::weak_ptr<WindowState> weak = window;
  std::weak_ptr<Core> weak_core = weak_from_this();
  // Dropped with the loop: nothing is reloaded during the exit.
  (void)backend->post_after_impl(delay, [weak, weak_core] {
    auto w = weak.lock();
    auto c = weak_core.lock();
    if (w && c) c->guard([&] { c->reload_due(w); });
  });
}

void Core::reload_due(const std::shared_ptr<WindowState>& window) {
  VX_ASSERT_UI_THREAD(*this);
  // Rechecked because the window may have closed, or the app started exiting, during the delay.
  if (exited || !window->alive || !window->native) return;
  if (window->reloads.due(backend->now_impl())) reload(window);
}

void Core::reload(const std::shared_ptr<WindowState>& window) {
  // The address the view shows now, so a same-document navigation is kept across the reload.
  const std::string address = window->native->current_address_impl();
  // The page, its document-start scripts and the bridge come back with the new process.
  base::log_line("[shell] reloading " + sys::log_escaped(address) + " in a new web process");
  (void)window->native->navigate_impl(address);
}

// Allows kLimit reloads in any span of kWindow. For instance, with kLimit 3 and kWindow 60 s,
// reloads at 0, 10 and 20 s followed by an end at 30 s set the next reload for 60 s, the oldest
// plus kWindow.
ReloadSchedule::Next ReloadSchedule::ended(Clock::time_point now) {
  if (pending_) return Next::Pending;
  if (taken_.size() == kLimit && now - taken_.front() < kWindow) {
    pending_ = taken_.front() + kWindow;
    return Next::Later;
  }
  take(now);
  return Next::Now;
}

bool ReloadSchedule::due(Clock::time_point now) {
  // Nothing happens if no reload is pending or it is early. A due reload is counted like any
  // other.
  if (!pending_ || now < *pending_) return false;
  pending_.reset();
  take(now);
  return true;
}

// A new document abandons any delayed reload, so reload_due finds none pending.
void ReloadSchedule::committed() { pending_.reset(); }

void ReloadSchedule::take(Clock::time_point now) {
  taken_.push_back(now);
  // Only the latest kLimit times are kept; the front is the oldest one compared in ended.
  if (taken_.size() > kLimit) taken_.pop_front();
}

void Core::dispatch(const std::shared_ptr<WindowState>& window, PageCall call) {
  VX_ASSERT_UI_THREAD(*this);
  // The gate judges the address of the calling document, which must be the current one.
  if (call.document != window->document) {
    call.responder.reject("Command " + call.command +
                          " not allowed from a document that is no longer current");
    return;
  }
  CallOrigin origin{window->label, window->label, window->document_url};
  // With no admits function set, every command is refused.
  if (!permissions.admits || !permissions.admits(origin, call.command)) {
    call.responder.reject("Command " + call.command + " not allowed by ACL");
    return;
  }
  // The "vx." prefix is reserved for the built-in commands and never reaches the app's handler.
  if (call.command.starts_with("vx.")) {
    if (!builtin(window, call)) call.responder.reject("Command " + call.command + " not found");
    return;
  }
  Invoke invoke{call.command, std::move(call.payload), std::move(origin), call.responder};
  AppHandle h = handle();
  // With no command handler set, or one that returns false, the call is rejected as not found.
  bool handled = commands && commands(h, invoke);
  if (!handled) call.responder.reject("Command " + call.command + " not found");
}

void Core::deliver(const std::shared_ptr<WindowState>& window, std::string_view event,
                   const OrderedJson& payload) {
  VX_ASSERT_UI_THREAD(*this);
  if (!window->alive || !window->native) return;
  auto it = window->listeners.find(std::string(event));
  // The page is sent nothing unless it has listeners for the event. The message lists their ids.
  if (it == window->listeners.end() || it->second.empty()) return;
  OrderedJson message = {{"event", event}, {"payload", payload}, {"ids", it->second}};
  (void)window->native->deliver_event_impl(window->document, message.dump(-1, ' ', true));
}

// ---- Builder and App ----------------------------------------------------------------------

Builder::Builder(std::shared_ptr<Backend> backend) : core_(std::make_shared<Core>()) {
  // Without a backend, build fails; the setters below still store their values.
  core_->backend = std::move(backend);
}

Builder& Builder::info(AppInfo info) {
  core_->info = std::move(info);
  return *this;
}
Builder& Builder::permissions(Permissions permissions) {
  core_->permissions = std::move(permissions);
  return *this;
}
Builder& Builder::external_opener(OpenerGate gate) {
  core_->opener = true;
  core_->opener_gate = std::move(gate);
  return *this;
}
Builder& Builder::scheme(std::string name, SchemeHandler handler) {
  core_->schemes.emplace_back(std::move(name), std::move(handler));
  return *this;
}
Builder& Builder::setup(std::function<Status(AppHandle&)> hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::commands(CommandHandler handler) {
  core_->commands = std::move(handler);
  return *this;
}
Builder& Builder::default_window_icon(std::vector<uint8_t> rgba, int width, int height) {
  // The icon is handed to the backend at once, not at build time; with no backend it is dropped.
  if (core_->backend) core_->backend->set_default_icon_impl(rgba, width, height);
  return *this;
}

Result<App> Builder::build() {
  if (!core_->backend) return std::unexpected(std::string("no shell backend"));
  std::weak_ptr<Core> weak = core_;
  for (auto& [name, handler] : core_->schemes) {
    // Schemes are registered when build runs. Each handler reaches the Core through a weak
    // pointer, and the 500 reply stands if the Core is gone.
    core_->backend->register_scheme_impl(name, [weak, handler](const SchemeRequest& request) {
      SchemeResponse response{500, "text/plain; charset=utf-8", "application is gone"};
      if (auto c = weak.lock()) {
        c->guard([&] {
          AppHandle h = c->handle();
          response = handler(h, request);
        });
      }
      return response;
    });
  }
  return App(core_);
}

App::App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

AppHandle App::handle() const { return AppHandle(core_); }

namespace {

AppSink sink_for(const std::shared_ptr<Core>& core) {
  // A weak pointer, so that a backend holding the sink does not keep the Core alive.
  std::weak_ptr<Core> weak = core;
  AppSink sink;
  sink.ready = [weak] {
    if (auto c = weak.lock()) c->on_ready();
  };
  sink.exit_requested = [weak] {
    if (auto c = weak.lock()) c->on_exit_requested();
  };
  return sink;
}

}  // namespace

int App::run(RunEventHandler on_run_event) {
  core_->run_handler = std::move(on_run_event);
  core_->blocking_loop = true;
  // Blocks until the loop ends; quit leaves finish to the code below.
  int code = core_->backend->run_impl(sink_for(core_));
  // A failure skips the Exit event. The second check catches one raised by the Exit handler
  // itself.
  if (core_->failure) std::rethrow_exception(core_->failure);
  core_->finish(code);
  if (core_->failure) std::rethrow_exception(core_->failure);
  return code;
}

void App::start(RunEventHandler on_run_event) {
  core_->run_handler = std::move(on_run_event);
  // Without a blocking loop, quit calls finish itself, so start does not report Exit.
  core_->blocking_loop = false;
  (void)core_->backend->run_impl(sink_for(core_));
  if (core_->failure) std::rethrow_exception(core_->failure);
}

}  // namespace shell
