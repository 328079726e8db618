#include "platform/platform.h"

#include <atomic>
#include <mutex>

#include "base/threads.h"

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
std::atomic<bool> g_refuse{false};

std::mutex g_presentation_mutex;
PresentationHook& presentation_hook() {
  static PresentationHook hook;
  return hook;
}
PresentationHook current_presentation_hook() {
  std::lock_guard lock(g_presentation_mutex);
  return presentation_hook();
}

std::mutex g_screen_mutex;
std::function<std::expected<std::vector<Screen>, std::string>()>& screen_source() {
  static std::function<std::expected<std::vector<Screen>, std::string>()> source;
  return source;
}

}  // namespace

// The entry points that the system allows on the main thread only.
#define VX_ASSERT_MAIN_THREAD() VX_ASSERT_ON_THREAD(is_main_thread(), "the main thread")

bool is_main_thread() { return base::is_main_thread(); }

void set_presentation_options(uint64_t options) {
  VX_ASSERT_MAIN_THREAD();
  g_options.store(options);
  if (auto hook = current_presentation_hook(); hook.apply) hook.apply(presentation_effect(options));
}
uint64_t presentation_options() { return g_options.load(); }

void set_presentation_window(WebView* view) {
  VX_ASSERT_MAIN_THREAD();
  auto hook = current_presentation_hook();
  if (hook.attach) hook.attach(view);
  if (hook.apply) hook.apply(presentation_effect(g_options.load()));
}

void set_presentation_hook(PresentationHook hook) {
  std::lock_guard lock(g_presentation_mutex);
  presentation_hook() = std::move(hook);
}

void set_sharing_type(WindowRecord& window, int type) {
  VX_ASSERT_MAIN_THREAD();
  window.sharing_type.store(type);
}
int sharing_type(const WindowRecord& window) { return window.sharing_type.load(); }

std::optional<uint64_t> add_local_monitor(uint64_t mask, MonitorHandler handler) {
  VX_ASSERT_MAIN_THREAD();
  if (g_refuse.load() || handler == nullptr) return std::nullopt;
  monitors().push_back({mask, handler});
  return monitors().size();
}

bool dispatch_local_event(const Event& event) {
  VX_ASSERT_MAIN_THREAD();
  if (event.type >= 64) return true;
  const uint64_t bit = uint64_t{1} << event.type;
  for (const auto& m : monitors()) {
    if ((m.mask & bit) && !m.handler(event)) return false;
  }
  return true;
}

std::expected<std::vector<Screen>, std::string> screens() {
  VX_ASSERT_MAIN_THREAD();
  std::function<std::expected<std::vector<Screen>, std::string>()> source;
  {
    std::lock_guard lock(g_screen_mutex);
    source = screen_source();
  }
  if (!source) return std::unexpected(std::string("no display"));
  return source();
}

void set_screen_source(std::function<std::expected<std::vector<Screen>, std::string>()> source) {
  std::lock_guard lock(g_screen_mutex);
  screen_source() = std::move(source);
}

#if VX_TEST_SEAMS
namespace testing {
void reset() {
  g_options.store(0);
  monitors().clear();
  g_refuse.store(false);
  set_screen_source(nullptr);
  set_presentation_hook({});
}
void refuse_monitors(bool refuse) { g_refuse.store(refuse); }
size_t monitor_count() { return monitors().size(); }
}  // namespace testing
#endif

}  // namespace platform
