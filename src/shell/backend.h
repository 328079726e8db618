// What a shell backend implements. The public API (shell.h) does the shared work once: the
// permission gate, the built-in commands, event listeners, thread hops and settle-once replies;
// a backend only does the native part. Every *_impl runs on the UI thread unless marked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace shell {

// The page bridge has two halves. The page's half (bridge_script) gives every document
// window.__VX_IPC__; in a sub-frame it refuses every call itself. The bridge's own half
// (bridge_world_script), for backends with script worlds, runs in a world of its own in the
// top-level frame only, where no page script can reach or imitate it. It takes the page
// half's calls and posts them as text messages with a reply to the message handler "vxipc" of
// its world:
//   {"hello": "<document address>"}                      once, at the document's start
//   {"doc": <n>, "cmd": "<name>", "raw": <bool>, "args": "<JSON text>"}   one per call
// The hello is answered with the document's number; a call carries it. Every message is
// answered with the JSON text [ok, "<result JSON or error text>"]. Events reach it through
// __vxBridge.emit(<n>, "<event JSON>"), called in its world, for document <n> only.
const std::string& bridge_world_script();

// Why the web process of a window's web view ended, as the backend maps its engine's reason.
enum class WebProcessEnd {
  Crashed,              // a crash or a kill from outside
  ExceededMemoryLimit,  // the engine ended it for its memory use
  TerminatedByClient,   // the client itself asked for it
};

// What the core gives a backend window to report back with (UI thread).
struct WindowSink {
  // One message of the bridge's own half of the window's top-level document, as posted;
  // `reply` settles it with a result JSON or an error text.
  std::function<void(std::string text, Responder reply)> page_message;
  std::function<void(WindowEvent&)> window_event;
  // A new document was committed in the main frame at `url` (empty: the page is gone): the
  // previous document's listeners and calls end with it.
  std::function<void(std::string url)> document_committed;
  // A download starts (sets the destination; false or none cancels) or ends.
  std::function<bool(DownloadEvent)> download;
  // The web view asked to print, for any of its frames, and the backend refused it: no dialog
  // opens, and the page's print() has returned.
  std::function<void()> print_refused;
  // The web view's web process ended (after document_committed("")). The core loads the view's
  // current address again (navigate_impl), now or later, when it replaces the process.
  std::function<void(WebProcessEnd end)> web_process_ended;
};

// What the core gives the backend for application-wide callbacks (UI thread; they never throw).
struct AppSink {
  std::function<void()> ready;           // the loop runs
  std::function<void()> exit_requested;  // the user asked to quit (menu Quit, Ctrl+Q)
};

// What the window's queries read (Window::is_fullscreen ... Window::url).
struct WindowStateSnapshot {
  bool fullscreen = false;
  bool decorated = false;
  bool resizable = false;
  bool always_on_top = false;
  bool focused = false;
  bool maximized = false;
  bool visible = false;
  std::pair<double, double> inner_size;  // logical
  std::string title;
  std::string url;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual Status set_decorations_impl(bool on) = 0;
  virtual Status set_resizable_impl(bool on) = 0;
  virtual Status set_skip_taskbar_impl(bool on) = 0;
  virtual Status set_fullscreen_impl(bool on) = 0;
  virtual Status set_always_on_top_impl(bool on) = 0;
  virtual Status set_size_impl(double width, double height) = 0;
  virtual Status center_impl() = 0;
  virtual Status set_focus_impl() = 0;
  virtual Status set_title_impl(const std::string& title) = 0;
  virtual Status toggle_maximize_impl() = 0;
  virtual Status close_impl() = 0;

  // The window's state, read at once.
  virtual Result<WindowStateSnapshot> state_impl() = 0;

  virtual Status eval_impl(const std::string& script) = 0;
  virtual Status navigate_impl(const std::string& url) = 0;
  // The view's current address, what a new web process loads when the last one ended: the
  // address being loaded during a load, else the document's, same-document navigations
  // (history.pushState, a fragment) included; before any load, the window's start address. It
  // stays when the web process ends.
  virtual std::string current_address_impl() = 0;
  // Delivers one event to the listeners of document `document` of the window, if it is still
  // the current one: `event_json` is {"event","payload","ids"}.
  virtual Status deliver_event_impl(uint64_t document, const std::string& event_json) = 0;
  virtual Result<NativeHandle> native_handle_impl(platform::WindowRecord& record) = 0;
  virtual platform::WebView* native_webview_impl() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Any thread.
  virtual bool on_ui_thread_impl() const = 0;
  // Any thread: queue a job on the UI thread. Jobs left when the loop ends are dropped.
  virtual Status post_impl(std::function<void()> job) = 0;
  // The loop's clock, which post_after_impl's delays are counted on (any thread).
  virtual std::chrono::steady_clock::time_point now_impl() const = 0;
  // Any thread: runs `job` on the UI thread once `delay` has passed on the loop's clock, never
  // before; it is dropped when the loop has ended by then.
  virtual Status post_after_impl(std::chrono::milliseconds delay, std::function<void()> job) = 0;

  // Runs the loop on the calling thread until quit_impl; returns the exit code.
  virtual int run_impl(AppSink sink) = 0;
  // Ends the loop (UI thread).
  virtual void quit_impl(int code) = 0;

  // Scheme handlers and the default icon are registered before the loop runs.
  virtual void register_scheme_impl(const std::string& scheme,
                                    std::function<SchemeResponse(const SchemeRequest&)> serve) = 0;
  virtual void set_default_icon_impl(const std::vector<uint8_t>& rgba, int width, int height) = 0;

  // Builds a native window with its web view. The core has already added the bridge (and the
  // opener's link script when enabled) to `config.init_scripts`, first.
  virtual Result<std::unique_ptr<WindowBackend>> create_window_impl(const WindowConfig& config,
                                                                    WindowSink sink) = 0;

  // Opens an address with the system's default handler (any thread). The core calls it only
  // past the opener's gate (Core::open_external).
  virtual Status open_external_impl(const std::string& url) = 0;
};

}  // namespace shell
