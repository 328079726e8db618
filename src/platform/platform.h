// The platform layer: the few desktop-system facilities the lockdown features use, in place of
// the macOS application kit. State that has no counterpart on this desktop (presentation options,
// sharing type) is held here where tests can read it.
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

namespace platform {

// Non-zero on the process's main thread (the UI thread).
bool is_main_thread();

// ---- Application presentation options (main thread) ---------------------------------------
void set_presentation_options(uint64_t options);
uint64_t presentation_options();

// ---- Window sharing type ------------------------------------------------------------------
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

// A backend's native web view, opaque here: the backend and the platform layer's own side of it
// (platform/gtk: a WebKitWebView) know what it is.
struct WebView;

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

#if VX_TEST_SEAMS
// Test builds only.
namespace testing {
void reset();                       // options 0, no monitors, default screen source
void refuse_monitors(bool refuse);  // add_local_monitor returns nothing while set
size_t monitor_count();
}  // namespace testing
#endif

}  // namespace platform
