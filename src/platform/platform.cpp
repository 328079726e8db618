/*
 * Keeps the process-wide platform state: the presentation options, the local event monitors and
 * the hooks a backend installs for presentation and screens, with most entry points asserted to
 * run on the main thread. Option and window changes are pushed through the presentation hook, and
 * events are offered to monitors in the order they were added.
 */
#include "platform/platform.h"

#include <atomic>

#include "base/threads.h"
#include "base/tunable.h"

namespace platform {
namespace {

std::atomic<uint64_t> g_options{0};

struct Monitor {
  uint64_t mask;
  MonitorHandler handler;
};

// Monitors are added on the main thread and read there; the vector is only appended to.
std::vector<Monitor>& monitors() {
  static std::vector<Monitor> list;
  return list;
}

base::Slot<PresentationHook> g_presentation_hook;
base::Slot<std::function<std::expected<std::vector<Screen>, std::string>()>> g_screen_source;

}  // namespace

// The entry points that the system allows on the main thread only.
#define VX_ASSERT_MAIN_THREAD() VX_ASSERT_ON_THREAD(is_main_thread(), "the main thread")

bool is_main_thread() { return base::is_main_thread(); }

void set_presentation_options(uint64_t options) {
  VX_ASSERT_MAIN_THREAD();
  g_options.store(options);
  // Without an installed apply hook the options are only stored.
  if (auto hook = g_presentation_hook.get(); hook.apply) hook.apply(presentation_effect(options));
}
uint64_t presentation_options() { return g_options.load(); }

void set_presentation_window(WebView* view) {
  VX_ASSERT_MAIN_THREAD();
  auto hook = g_presentation_hook.get();
  if (hook.attach) hook.attach(view);
  // Re-applying after attach gives a newly named window the current options' effect.
  if (hook.apply) hook.apply(presentation_effect(g_options.load()));
}

void set_presentation_hook(PresentationHook hook) { g_presentation_hook.set(std::move(hook)); }

void set_sharing_type(WindowRecord& window, int type) {
  VX_ASSERT_MAIN_THREAD();
  window.sharing_type.store(type);
}
int sharing_type(const WindowRecord& window) { return window.sharing_type.load(); }

std::optional<uint64_t> add_local_monitor(uint64_t mask, MonitorHandler handler) {
  VX_ASSERT_MAIN_THREAD();
  if (refuse_monitors.get() || handler == nullptr) return std::nullopt;
  monitors().push_back({mask, handler});
  // The id is the new count, so the first monitor gets 1 and ids do not repeat while the list only
  // grows.
  return monitors().size();
}

bool dispatch_local_event(const Event& event) {
  VX_ASSERT_MAIN_THREAD();
  // Types of 64 and up have no bit in a 64-bit mask, so they pass unmonitored; type 10, for
  // instance, tests bit 0x400.
  if (event.type >= 64) return true;
  const uint64_t bit = uint64_t{1} << event.type;
  for (const auto& m : monitors()) {
    // The first interested handler returning false swallows the event, and later monitors are not
    // called.
    if ((m.mask & bit) && !m.handler(event)) return false;
  }
  return true;
}

std::expected<std::vector<Screen>, std::string> screens() {
  VX_ASSERT_MAIN_THREAD();
  auto source = g_screen_source.get();
  if (!source) return std::unexpected(std::string("no display"));
  return source();
}

void set_screen_source(std::function<std::expected<std::vector<Screen>, std::string>()> source) {
  g_screen_source.set(std::move(source));
}

#if VX_TEST_SEAMS
namespace testing {
void reset() {
  g_options.store(0);
  monitors().clear();
  refuse_monitors.reset();
  set_screen_source(nullptr);
  set_presentation_hook({});
}
size_t monitor_count() { return monitors().size(); }
}  // namespace testing
#endif

}  // namespace platform
