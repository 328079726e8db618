// Keeps the system sound output muted during an exam.
#pragma once

#include <atomic>
#include <cstdint>

#include "shell/shell.h"

namespace lockdown::audio {

// 0 not captured, 1 not muted at entry, 2 muted, 3 unreadable.
inline std::atomic<uint8_t> INITIAL{0};

// Starts the "audio-mute" thread (at most one runs).
shell::Status watch_during_exam();
// Stops the thread and unmutes unless the output was muted before the exam.
void finish_exam();
// Sets the output's mute state; logs its own failure.
void restore_to(bool muted);

}  // namespace lockdown::audio
