/*
 * Passes the display watcher's main-thread check and screen count, counted as list entries, to the
 * platform layer.
 */
#include "lockdown/displays/macos.h"

#include "platform/platform.h"

namespace lockdown::displays::macos {

bool on_main_thread() { return platform::is_main_thread(); }

std::optional<uint64_t> screen_count() {
  auto list = platform::screens();
  if (!list) return std::nullopt;
  return list->size();
}

}  // namespace lockdown::displays::macos
