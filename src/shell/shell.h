// The web-view application shell: one API for the rest of the client, two backends (WebKitGTK in
// shell/gtk, a display-less mock runtime in shell/mock).
//
// Threading contract:
// - "UI thread" is the thread that runs the event loop (the process's main thread).
// - AppHandle and Window are cheap copyable handles, safe to use from any thread.
// - Window operations (set_*, center, is_fullscreen, eval, navigate, ...) run at once on the UI
//   thread; from another thread the setters are posted without waiting and their result only
//   says whether they could be delivered. Queries off the UI thread wait for the UI thread.
// - AppHandle::post never waits; AppHandle::invoke posts and waits for the reply and must not be
//   called on the UI thread itself. AppHandle::invoke_for waits at most a given time and may be
//   called on any thread: on the UI thread it runs out its time, the job cannot run before.
// - Handlers registered on the builder and windows (commands, run and window events, schemes)
//   are called on the UI thread. A command handler may hand the call's responder to a worker
//   that settles it later.
// - Debug builds check the contract where it is one-sided (VX_ASSERT_ON_THREAD): invoke off the
//   UI thread, the core's page-call, event and window-event entry points on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/threads.h"
#include "platform/platform.h"

namespace shell {

using Json = nlohmann::json;
// Event payloads keep their keys in the order they were written (a record's JSON form).
using OrderedJson = nlohmann::ordered_json;
// Compact JSON text, keys in the order they were written in; invalid UTF-8 becomes U+FFFD.
std::string compact_text(const OrderedJson& json);
template <class T>
using Result = base::Result<T>;
using Status = base::Status;

class AppHandle;
class Window;
struct Core;
struct WindowStateSnapshot;
class Backend;

// ---- Page calls ---------------------------------------------------------------------------

// The payload of a page call: JSON (normally an object of named arguments) or raw bytes.
using Payload = std::variant<Json, std::vector<uint8_t>>;

// Settles one page call exactly once. Copies share the call; the first settle wins and later
// ones do nothing. A call whose last responder goes away unsettled is rejected. Any thread may
// settle it: the backends deliver an answer settled off the UI thread on the UI thread, and drop
// it when the calling document, its window or the event loop is gone by then.
class Responder {
 public:
  using Settle = std::function<void(bool ok, std::string json_or_error)>;
  Responder() = default;
  explicit Responder(Settle settle);
  void resolve(const Json& value) const;
  // Resolves with JSON text as it is, keys in the order it was written in.
  void resolve_json_text(std::string json) const;
  void reject(std::string error) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where a call comes from, as the permission gate sees it.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  std::string url;  // the calling document's address
};

// One application command call that passed the gate.
struct Invoke {
  std::string command;
  Payload payload;
  CallOrigin origin;
  Responder responder;
};

// Returns true when the command is one of the application's; the responder is then settled.
using CommandHandler = std::function<bool(AppHandle&, Invoke&)>;

// The permission data the gate consults. Every call of the page passes admits() first.
struct Permissions {
  std::function<bool(const CallOrigin&, std::string_view command)> admits;
  // Whether the external-URL opener may open this address for the page.
  std::function<bool(std::string_view url)> opener_allows;
};

// The addresses the external-URL opener hands to the system: mail, telephone and web links.
inline constexpr std::string_view OPENER_URL_PREFIXES[] = {"mailto:", "tel:", "http://",
                                                           "https://"};

// Until the manifest provides real data: window "main" only; the opener's prefixes.
Permissions default_permissions();

// Whether the external-URL opener may hand `url` to the system now (any thread). An error
// refuses it: nothing is handed over, and a page's call is rejected with the error's text. A
// higher layer installs it with the opener (Builder::external_opener); without one, every
// address is handed over.
using OpenerGate = std::function<Status(std::string_view url)>;

// The shell shows no print dialog: a web view's print request, from any frame, is refused and
// the page's print() returns at once. The refusal is logged once per document of the window.
inline constexpr std::string_view PRINT_REFUSED_LINE = "[lockdown] impression refusée";

// ---- Events -------------------------------------------------------------------------------

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
  // The name under which the shell reports the event: "Ready", "ExitRequested", "Exit".
  std::string_view name() const;
};

enum class WindowEventKind {
  CloseRequested,
  Resized,
  Moved,
  Focused,
  Unfocused,
  Destroyed,
  ScaleFactorChanged,
  DragDrop,
  ThemeChanged,
};

struct WindowEvent {
  WindowEventKind kind;
  int width = 0, height = 0;  // Resized
  int x = 0, y = 0;           // Moved
  // CloseRequested only: the handler calls prevent_close() to keep the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// ---- Downloads ----------------------------------------------------------------------------

struct DownloadRequested {
  std::string url;
  // Where the web view writes the file, chosen by the handler (nothing is proposed). It must be
  // free, as must the partial file the web view writes beside it.
  std::string destination;
  // The desktop's user directory for downloads as the system reads it (none when unset), and
  // the home folder (none when unknown): facts for the handler, not a choice.
  std::optional<std::string> user_downloads_dir;
  std::optional<std::string> home_folder;
};
struct DownloadFinished {
  std::string url;
  std::optional<std::string> path;  // the destination the handler chose; none when refused
  bool success = false;             // the web view wrote the whole file there
};
using DownloadEvent = std::variant<DownloadRequested*, DownloadFinished*>;
// Returns false to cancel a requested download; one left without a destination is cancelled too.
using DownloadHandler = std::function<bool(Window&, DownloadEvent)>;

// ---- Custom URI schemes -------------------------------------------------------------------

struct SchemeRequest {
  std::string url;
};
struct SchemeResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(AppHandle&, const SchemeRequest&)>;

// ---- Windows ------------------------------------------------------------------------------

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

struct WindowConfig {
  std::string label;
  std::string url;  // an external (absolute) address
  std::string title = "vx-lockdown";
  double width = 800, height = 600;  // inner size, logical units
  bool fullscreen = false;
  std::string user_agent;
  DownloadHandler on_download;
  std::vector<InitScript> init_scripts;  // run at document start, before the page's scripts
};

// The native handle of a window: the platform view that carries the window's content.
struct NativeHandle {
  enum class Kind { PlatformView, Other } kind = Kind::PlatformView;
  platform::NativeView view;
};

struct WindowState;

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowState> state);

  const std::string& label() const;
  AppHandle app() const;

  // Setters: see the threading contract above.
  Status set_decorations(bool on);
  Status set_resizable(bool on);
  Status set_skip_taskbar(bool on);
  Status set_fullscreen(bool on);
  Status set_always_on_top(bool on);
  Status set_size(double width, double height);  // logical inner size
  Status center();
  Status set_focus();
  Status set_title(std::string title);
  Status toggle_maximize();
  Status close();

  // Queries.
  Result<bool> is_fullscreen();
  Result<bool> is_decorated();
  Result<bool> is_resizable();
  Result<bool> is_always_on_top();
  Result<bool> is_focused();
  Result<bool> is_maximized();
  Result<bool> is_visible();
  Result<std::pair<double, double>> inner_size();
  Result<std::string> title();
  Result<std::string> url();

  // Evaluates a script in the window's current page; the result is not awaited.
  Status eval(std::string script);
  Status navigate(std::string url);

  Result<NativeHandle> native_handle();
  // Runs `step` on the UI thread with the backend's native web view (null on the mock runtime);
  // from another thread it is posted like a setter.
  Status with_webview(std::function<void(platform::WebView* webview)> step);

  void on_window_event(WindowEventHandler handler);

  explicit operator bool() const { return static_cast<bool>(state_); }
  WindowState* state() const { return state_.get(); }

 private:
  Status run_setter(std::function<Status(WindowState&)> body);
  template <class T>
  Result<T> run_query(std::function<Result<T>(WindowState&)> body);
  // One field of the backend's state query.
  template <class T>
  Result<T> read_state(T WindowStateSnapshot::*field);
  std::shared_ptr<WindowState> state_;
};

// ---- Application --------------------------------------------------------------------------

struct AppInfo {
  std::string name = "vx-lockdown";
  std::string version = "0.0.0";
  std::string identifier;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Core> core);

  std::optional<Window> get_window(std::string_view label) const;
  Result<Window> create_window(WindowConfig config) const;  // UI thread

  // Emits an event with a JSON payload to every listener of every page.
  Status emit(std::string_view event, const OrderedJson& payload) const;
  // Emits to the listeners of one window's pages only.
  Status emit_to(std::string_view window_label, std::string_view event,
                 const OrderedJson& payload) const;

  // Queues a job on the UI thread; never waits. The error says why it could not be queued.
  Status post(std::function<void()> job) const;
  // Posts and waits for the reply; not from the UI thread. "receiving on a closed channel" when
  // the job was dropped unrun.
  template <class F, class T = std::invoke_result_t<F>>
  Result<T> invoke(F fn) const;
  // Posts and waits at most `timeout` for the reply. An error when the job could not be posted,
  // was dropped unrun ("receiving on a closed channel") or did not answer in time ("no reply in
  // time"); a late answer is discarded. Unlike invoke, any thread may call it, the UI thread too:
  // a bounded wait cannot deadlock, it only runs out its time there.
  template <class F, class T = std::invoke_result_t<F>>
  Result<T> invoke_for(F fn, std::chrono::steady_clock::duration timeout) const;

  bool on_ui_thread() const;
  void exit(int code) const;  // ends the event loop with `code`
  const AppInfo& info() const;

  Core* core() const { return core_.get(); }

 private:
  // invoke and invoke_for: posts `fn` and waits for its reply, at most `timeout` when there is one.
  template <class T, class F>
  Result<T> post_and_wait(F fn, std::optional<std::chrono::steady_clock::duration> timeout) const;

  friend class WeakAppHandle;
  std::shared_ptr<Core> core_;
};

// An application handle that does not keep the application: lock() gives an AppHandle while some
// App or AppHandle still holds it, none once the last has gone. Safe from any thread; the handle
// lock() gives holds the application like any other, so that whoever takes it off the UI thread
// keeps it only as long as it needs it.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(const AppHandle& app) : core_(app.core_) {}
  std::optional<AppHandle> lock() const {
    if (auto core = core_.lock()) return AppHandle(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<Core> core_;
};

class App;

// Assembles an application; build() then yields the App that runs the event loop.
class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);

  Builder& info(AppInfo info);
  Builder& permissions(Permissions permissions);
  // Link handling in every page: a qualifying link click goes to the system's default handler.
  // Every hand-over, the link's and the page's vx.opener.open_url (Core::open_external),
  // passes `gate` first.
  Builder& external_opener(OpenerGate gate = {});
  Builder& scheme(std::string name, SchemeHandler handler);
  Builder& setup(std::function<Status(AppHandle&)> hook);
  Builder& commands(CommandHandler handler);
  Builder& default_window_icon(std::vector<uint8_t> rgba, int width, int height);

  Result<App> build();

 private:
  std::shared_ptr<Core> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<Core> core);
  AppHandle handle() const;
  // Runs the event loop on the calling (main) thread until it ends; returns the exit code. The
  // set-up hook runs when the loop is ready, before Ready reaches `on_run_event`. A set-up failure
  // or an exception escaping a handler ends the loop and is rethrown from here.
  int run(RunEventHandler on_run_event);
  // For backends whose loop the caller drives (the mock runtime): runs the set-up hook and Ready
  // now and returns; Exit follows AppHandle::exit or a quit request. Rethrows a set-up failure.
  void start(RunEventHandler on_run_event);

 private:
  std::shared_ptr<Core> core_;
};

// ---- Page bridge --------------------------------------------------------------------------

// The script every document gets before its own scripts: window.__VX_IPC__.
const std::string& bridge_script();
// The link-handling script of the external-URL opener.
const std::string& opener_script();

// The shell's own commands that it implements, under the gate like every other call, named
// "vx.{feature}.{command}" ("vx.event.", "vx.app.", "vx.window.", "vx.opener.").
const std::vector<std::string_view>& builtin_commands();

// ---- Implementation of the templates ------------------------------------------------------

template <class F, class T>
Result<T> AppHandle::invoke(F fn) const {
  VX_ASSERT_ON_THREAD(!on_ui_thread(), "threads other than the UI thread");
  return post_and_wait<T>(std::move(fn), std::nullopt);
}

template <class F, class T>
Result<T> AppHandle::invoke_for(F fn, std::chrono::steady_clock::duration timeout) const {
  return post_and_wait<T>(std::move(fn), timeout);
}

template <class T, class F>
Result<T> AppHandle::post_and_wait(
    F fn, std::optional<std::chrono::steady_clock::duration> timeout) const {
  // Only the job owns the promise: a job dropped unrun breaks it and wakes the waiter at once. A
  // job that runs after a timed-out wait sets a value nobody reads.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto posted = post([promise = std::move(promise), fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<T>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (!posted) return std::unexpected(posted.error());
  if (timeout && future.wait_for(*timeout) != std::future_status::ready)
    return std::unexpected(std::string("no reply in time"));
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return std::unexpected(std::string("receiving on a closed channel"));
  }
}

}  // namespace shell
