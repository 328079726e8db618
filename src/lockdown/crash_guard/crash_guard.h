// The crash marker and the panic hook.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lockdown::crash_guard {

inline constexpr std::string_view MARKER_NAME = "corvane-lockdown-exam.marker";

// Main thread. Writes the marker (our pid and the initial audio state); logs its failures.
void arm();
// Main thread. Removes whatever is at the marker path; silent.
void disarm();
// Main thread, before the shell exists: repairs the system after an interrupted exam.
void recover_at_boot();
// Chains the hook that releases the presentation options and the sound on a panic of the main
// thread during an exam, in front of the current panic hook and terminate handler.
void install_panic_hook();

// The user's temporary folder joined with MARKER_NAME, formed afresh at every call.
std::string marker_path();

// "unmuted", "muted" or "unknown" for a value of lockdown::audio::INITIAL.
std::string_view audio_label(uint8_t initial);

// The two lines the marker holds for `pid` and `initial`.
std::string marker_text(uint32_t pid, uint8_t initial);

// What a marker says, by the reading rules.
struct MarkerContent {
  std::optional<uint32_t> pid;
  bool unmute = true;  // false only when the audio line says exactly "muted"
  bool operator==(const MarkerContent&) const = default;
};
MarkerContent parse_marker(std::string_view text);

// 0 when a process exists at `pid` (kill with signal 0 succeeded), otherwise the error number.
using LivenessProbe = int (*)(pid_t pid);
int probe_with_kill(pid_t pid);

// Whether the marker names another instance still in its exam: a positive pid as a signed
// 32-bit number, not ours, alive or owned by another user (EPERM). `probe` is asked only then.
bool names_other_instance(std::optional<uint32_t> pid, pid_t self, LivenessProbe probe);

}  // namespace lockdown::crash_guard
