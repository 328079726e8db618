// The display watcher's calls into the platform layer.
#pragma once

#include <cstdint>
#include <optional>

namespace lockdown::displays::macos {

// Whether the caller runs on the process's main thread.
bool on_main_thread();

// Main thread only: the number of entries of the platform's screen list; none when there is no
// list.
std::optional<uint64_t> screen_count();

}  // namespace lockdown::displays::macos
