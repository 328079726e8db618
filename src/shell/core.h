// Shared state behind AppHandle and Window. Internal to the shell and its backends.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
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

// How often a window's ended web process is replaced: at most kLimit reloads within any sliding
// kWindow. A reload at t counts those taken after t - kWindow; a refused one counts for nothing.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kLimit = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Takes one reload at `now` (not before the last one taken) when the budget allows it.
  bool take(Clock::time_point now);

 private:
  std::deque<Clock::time_point> taken_;  // within kWindow of the latest, oldest first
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
  ReloadBudget reloads;  // of the window's ended web processes (UI thread)
};

struct Core : std::enable_shared_from_this<Core> {
  std::shared_ptr<Backend> backend;
  AppInfo info;
  Permissions permissions = default_permissions();
  bool opener = false;
  OpenerGate opener_gate;
  PrintGate print_gate;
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
  // Whether a web view may go on with a print request: the print gate's answer.
  bool print_requested();
  // Whether the window's ended web process is replaced by one that loads `address` again: never
  // when the client ended it itself or is exiting, otherwise within the window's reload budget.
  bool web_process_ended(const std::shared_ptr<WindowState>& window, WebProcessEnd end,
                         const std::string& address);
};

}  // namespace shell
