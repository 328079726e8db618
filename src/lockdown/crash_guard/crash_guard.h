// The crash marker and the panic hook.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lockdown/audio/audio.h"

namespace lockdown::crash_guard {

inline constexpr std::string_view MARKER_NAME = "corvane-lockdown-exam.marker";
// The most of a marker that start-up reads: ours holds a few dozen bytes, and a larger file is
// left in place unread, like other files that are not ours.
inline constexpr size_t MARKER_BOUND = 4096;

// Main thread. Writes the marker (our pid and the initial audio state); logs its failures.
void arm();
// Main thread. Removes whatever is at the marker path; silent.
void disarm();
// The crash guard decides when the system is repaired; the exam's release sequence does it.
// After a crash: `unmute` is false when the marker says the output was muted before the exam;
// the release also removes the marker.
using ReleaseAfterCrash = void (*)(bool unmute);
using ReleaseAfterPanic = void (*)();

// Main thread, before the shell exists: when the marker tells of an interrupted exam (and not of
// another instance still in its exam), logs it and runs `release`. Never blocks on what is at the
// marker path, and reads at most MARKER_BOUND + 1 bytes of it; anything there but a regular file
// of this user of at most MARKER_BOUND bytes is logged and left alone.
void recover_at_boot(ReleaseAfterCrash release);
// Chains a hook that runs `release` on a panic of the main thread during an exam, in front of the
// current panic hook and terminate handler.
void install_panic_hook(ReleaseAfterPanic release);

// The user's temporary folder joined with MARKER_NAME, formed afresh at every call: TMPDIR, else
// the per-user private folder (Darwin's per-user temporary folder, XDG_RUNTIME_DIR elsewhere),
// else /tmp.
std::string marker_path();

// "unmuted", "muted" or "unknown" for a value of lockdown::audio::INITIAL.
std::string_view audio_label(audio::Initial initial);

// The two lines the marker holds for `pid` and `initial`.
std::string marker_text(uint32_t pid, audio::Initial initial);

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
