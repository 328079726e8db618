// Shared state behind AppHandle and Window. Internal to the shell and its backends.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/threads.h"
#include "shell/backend.h"
#include "shell/shell.h"

// The core's entry points that run on the UI thread only (the backend calls them there).
#define VX_ASSERT_UI_THREAD(core) \
  VX_ASSERT_ON_THREAD((core).backend->on_ui_thread_impl(), "the UI thread")

namespace shell {

// The shell's page scripts, compiled in byte for byte (cmake/EmbedScripts.cmake): the bridge's two
// halves (bridge_script, bridge_world_script) and the opener's link handling, whose protocols are
// a placeholder that opener_script fills in.
extern const std::string_view BRIDGE_PAGE_SCRIPT;   // bridge_page.js
extern const std::string_view BRIDGE_WORLD_SCRIPT;  // bridge_world.js
extern const std::string_view OPENER_SCRIPT;        // opener.js

// ---- Page messages ------------------------------------------------------------------------

// Page data is read with these bounds before anything walks it.
inline constexpr size_t kMaxPageMessageBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxPageDepth = 512;

// Reads JSON text that a page made: at most kMaxPageMessageBytes, nested at most kMaxPageDepth
// levels. The error is the reason, without a prefix.
Result<Json> read_page_json(std::string_view text);

// One message of the bridge's own half (see bridge_world_script in backend.h).
struct BridgeHello {
  std::string url;  // the address of the document, as the document sees it at its start
};
struct BridgeCall {
  uint64_t document = 0;
  std::string command;
  Payload payload;
};
using BridgeMessage = std::variant<BridgeHello, BridgeCall>;
// Errors read "invalid page call: {reason}".
Result<BridgeMessage> read_bridge_message(std::string_view text);

// One page call as the core dispatches it.
struct PageCall {
  std::string command;
  Payload payload;
  uint64_t document = 0;  // the number of the calling document
  Responder responder;
};

// ---- Web processes -------------------------------------------------------------------------

// When a window's ended web process is replaced: at most kLimit reloads within any sliding
// kWindow, and the page is never left dead for longer than that. An end reloads at once while
// fewer than kLimit reloads were taken within the kWindow before it; otherwise its reload is due
// when the oldest of those kLimit becomes kWindow old. One reload is pending at most: an end
// while one is pending adds none, and a commit (the window shows a page again) drops it.
class ReloadSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kLimit = 3;
  static constexpr std::chrono::seconds kWindow{60};

  enum class Next {
    Now,      // the reload is taken at once
    Later,    // a reload is pending from now on, due at pending_at()
    Pending,  // one was pending already: nothing more
  };
  // A web process ended at `now` (not before the last time given).
  Next ended(Clock::time_point now);
  // The pending reload's time came at `now`: true when one is pending and due, and then taken.
  bool due(Clock::time_point now);
  // A document was committed: a pending reload is dropped.
  void committed();
  std::optional<Clock::time_point> pending_at() const { return pending_; }

 private:
  void take(Clock::time_point now);
  std::deque<Clock::time_point> taken_;  // the last kLimit reloads taken, oldest first
  std::optional<Clock::time_point> pending_;
};

struct WindowState {
  std::weak_ptr<Core> core;
  std::string label;
  std::unique_ptr<WindowBackend> native;  // UI thread only
  std::vector<WindowEventHandler> handlers;
  DownloadHandler on_download;
  // The current document of the main frame: numbered from 1 by each commit, with the address
  // it was committed at (UI thread). Calls and listeners belong to one document.
  uint64_t document = 0;
  std::string document_url;
  // Page listeners of the current document: event name -> listener ids (UI thread).
  std::map<std::string, std::set<uint64_t>> listeners;
  platform::WindowRecord record;
  std::atomic<bool> alive{true};
  ReloadSchedule reloads;             // of the window's ended web processes (UI thread)
  uint64_t print_refusal_logged = 0;  // the document whose print refusal was logged (UI thread)
};

struct Core : std::enable_shared_from_this<Core> {
  std::shared_ptr<Backend> backend;
  AppInfo info;
  Permissions permissions = default_permissions();
  bool opener = false;
  OpenerGate opener_gate;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::function<Status(AppHandle&)> setup_hook;
  CommandHandler commands;
  RunEventHandler run_handler;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

  std::exception_ptr failure;  // an exception that escaped a handler; ends the loop
  bool blocking_loop = false;
  std::atomic<bool> exited{false};

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Runs a handler; an exception is recorded and ends the loop with status 101.
  template <class F>
  void guard(F&& fn) {
    try {
      fn();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  void fail(std::exception_ptr error);

  void on_ready();
  void on_exit_requested();
  void quit(int code);
  void finish(int code);  // the loop has ended: the Exit run event

  void page_message(const std::shared_ptr<WindowState>& window, std::string_view text,
                    Responder reply);
  void document_committed(const std::shared_ptr<WindowState>& window, std::string url);
  void dispatch(const std::shared_ptr<WindowState>& window, PageCall call);
  bool builtin(const std::shared_ptr<WindowState>& window, const PageCall& call);
  void deliver(const std::shared_ptr<WindowState>& window, std::string_view event,
               const OrderedJson& payload);
  void window_event(const std::shared_ptr<WindowState>& window, WindowEvent& event);
  // The one way to the system's default handler: through the opener's gate (any thread).
  Status open_external(const std::string& url);
  // The window's web view refused a print request: logged once per document.
  void print_refused(const std::shared_ptr<WindowState>& window);
  // The window's web process ended: a new one loads the view's current address, now or when the
  // window's reload schedule allows it; never when the client ended it itself or is exiting.
  void web_process_ended(const std::shared_ptr<WindowState>& window, WebProcessEnd end);
  // The window's pending reload may be due: taken unless the window or the loop is gone.
  void reload_due(const std::shared_ptr<WindowState>& window);
  void reload(const std::shared_ptr<WindowState>& window);
};

}  // namespace shell
