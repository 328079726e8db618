// The platform layer: the few desktop-system facilities the lockdown features use, in place of
// the macOS application kit. State that has no counterpart on this desktop (the sharing type) is
// held here where tests can read it; the presentation options are held here too, and the backend
// gives them what effect this desktop allows.
//
// Threading: is_main_thread() and the readers are safe from any thread; setters that the system
// only allows on the main thread are documented as such and the callers check is_main_thread().
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/tunable.h"

namespace platform {

// Non-zero on the process's main thread (the UI thread).
bool is_main_thread();

// A backend's native web view, opaque here: the backend and the platform layer's own side of it
// (platform/gtk: a WebKitWebView) know what it is.
struct WebView;

// ---- Application presentation options (main thread) ---------------------------------------
// The AppKit options the client sets, by their bit.
inline constexpr uint64_t PRESENTATION_HIDE_DOCK = uint64_t{1} << 1;
inline constexpr uint64_t PRESENTATION_HIDE_MENU_BAR = uint64_t{1} << 3;
inline constexpr uint64_t PRESENTATION_DISABLE_PROCESS_SWITCHING = uint64_t{1} << 5;
inline constexpr uint64_t PRESENTATION_DISABLE_FORCE_QUIT = uint64_t{1} << 6;
inline constexpr uint64_t PRESENTATION_DISABLE_SESSION_TERMINATION = uint64_t{1} << 7;
inline constexpr uint64_t PRESENTATION_DISABLE_HIDE_APPLICATION = uint64_t{1} << 8;

// What the options do on this desktop, to the window that carries them.
struct PresentationEffect {
  // The window holds the seat's keyboard: the desktop's shortcuts for switching, force quit,
  // log-out, restart, shutdown and hiding reach neither the window manager nor another client.
  bool hold_keyboard = false;
  // The window stays fullscreen and above the other windows (there is no Dock or menu bar here;
  // the desktop's panels are what it covers).
  bool keep_above = false;
  bool operator==(const PresentationEffect&) const = default;
};

inline constexpr uint64_t OPTIONS_HOLDING_KEYBOARD =
    PRESENTATION_DISABLE_PROCESS_SWITCHING | PRESENTATION_DISABLE_FORCE_QUIT |
    PRESENTATION_DISABLE_SESSION_TERMINATION | PRESENTATION_DISABLE_HIDE_APPLICATION;
inline constexpr uint64_t OPTIONS_KEEPING_ABOVE =
    PRESENTATION_HIDE_DOCK | PRESENTATION_HIDE_MENU_BAR;

constexpr PresentationEffect presentation_effect(uint64_t options) {
  return {(options & OPTIONS_HOLDING_KEYBOARD) != 0, (options & OPTIONS_KEEPING_ABOVE) != 0};
}

// Records the options and hands their effect to the backend's presentation hook: every change,
// the reset to 0 included, takes effect here.
void set_presentation_options(uint64_t options);
uint64_t presentation_options();

// From now on the window of `view` (a native web view, as Window::with_webview hands it out)
// carries the options' effect; the backend is given the current one at once. Main thread only.
void set_presentation_window(WebView* view);

// ---- Window sharing type ------------------------------------------------------------------
// Recorded only: X11 has no way to keep a window out of another client's screen capture.
// A platform window record: one per shell window, owned by the shell backend.
struct WindowRecord {
  std::atomic<int> sharing_type{1};  // 0 none, 1 read-only, 2 read-write
};

inline constexpr int SHARING_NONE = 0;
inline constexpr int SHARING_READ_ONLY = 1;

// The window a native view belongs to; set by the backend when it installs the view.
struct NativeView {
  WindowRecord* window = nullptr;
};

// Main thread only.
void set_sharing_type(WindowRecord& window, int type);
int sharing_type(const WindowRecord& window);

// ---- Local event monitors (main thread) ---------------------------------------------------
// The five values a monitor's handler sees.
struct Event {
  uint64_t type = 0;  // 10 key-down, 14 system-defined
  int16_t subtype = 0;
  int64_t data1 = 0;
  uint16_t key_code = 0;
  uint64_t modifier_flags = 0;
};

inline constexpr uint64_t EVENT_KEY_DOWN = 10;
inline constexpr uint64_t EVENT_SYSTEM_DEFINED = 14;
inline constexpr uint64_t FLAG_COMMAND = 0x100000;

// Returns true to let the event through, false to swallow it.
using MonitorHandler = bool (*)(const Event&);

// Adds one monitor for the event types whose bit is set in `mask` (1 << type). Returns an id, or
// nothing when the system refuses the monitor. Monitors are never removed.
std::optional<uint64_t> add_local_monitor(uint64_t mask, MonitorHandler handler);

// Called by the backend for each application event before the web view sees it; false when a
// monitor swallowed it. Main thread only.
bool dispatch_local_event(const Event& event);

// ---- Screens ------------------------------------------------------------------------------
struct Screen {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
  std::string name;
};

// The current screen list. Main thread only. The error text says why no list could be read.
std::expected<std::vector<Screen>, std::string> screens();

// ---- Hooks for the backends and tests -----------------------------------------------------
// The backend that owns the display installs its screen reader.
void set_screen_source(std::function<std::expected<std::vector<Screen>, std::string>()> source);

// The backend that owns the display carries out the presentation options: `attach` is handed the
// view of set_presentation_window, `apply` the effect of every option change. Main thread.
struct PresentationHook {
  std::function<void(WebView* view)> attach;
  std::function<void(PresentationEffect effect)> apply;
};
void set_presentation_hook(PresentationHook hook);

// add_local_monitor returns nothing while set; only a test build sets it.
inline base::Tunable<bool> refuse_monitors{false};

#if VX_TEST_SEAMS
// Test builds only.
namespace testing {
void reset();  // options 0, no monitors, default screen source, no presentation hook
size_t monitor_count();
}  // namespace testing
#endif

}  // namespace platform
