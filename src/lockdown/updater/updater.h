#pragma once

#include <atomic>

namespace lockdown::updater {

// Set once by the update check when the client is outdated; enter_exam_mode then refuses.
inline std::atomic<bool> UPDATE_REQUIRED{false};

}  // namespace lockdown::updater
