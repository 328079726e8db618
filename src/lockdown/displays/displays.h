// The display watcher: counts the screens, keeps the count in the health record and raises
// "second_display_connected" when the Mac goes from one screen to several, in every exam mode.
//
// Threading: detect is for the main thread only (elsewhere it logs and gives no reading);
// detect_reliable and watch_displays are for background threads and block them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/tunable.h"
#include "runtime/supervisor.h"
#include "shell/shell.h"

namespace lockdown::displays {

// One screen reading.
struct DisplayInfo {
  uint32_t count = 0;     // screens in the list, clamped to 4294967295
  bool is_multi = false;  // the unclamped number differs from 1
  bool operator==(const DisplayInfo&) const = default;
};

inline constexpr std::string_view MULTI_SCREEN_EVENT = "lockdown://multi-screen-detected";
inline constexpr std::string_view VIOLATION_KIND = "second_display_connected";
inline constexpr auto REPLY_WAIT = std::chrono::seconds(2);
inline constexpr auto WATCH_PERIOD = std::chrono::seconds(5);
inline constexpr auto RESTART_DELAY = std::chrono::seconds(2);

// {"count":n,"is_multi":b}
shell::OrderedJson to_json(const DisplayInfo& info);

// The reading of a screen list of `screens` entries; none for an empty list.
std::optional<DisplayInfo> reading_of(uint64_t screens);

// The screen count DISPLAYS records for a reading (none: no reading).
std::optional<uint64_t> count_of(const std::optional<DisplayInfo>& reading);

// One pass of the watch loop over its last known reading.
struct Transition {
  std::optional<DisplayInfo> last_known;
  bool violation = false;  // the Mac went from one screen to several
};
Transition transition(const std::optional<DisplayInfo>& last_known,
                      const std::optional<DisplayInfo>& reading);

// The supervisor's log line for the way a watch loop ended (its panic description, or nothing
// when it returned).
std::string loop_end_line(const runtime::Task<void>::Outcome& outcome);

// Main thread only: the platform's screen list.
std::optional<DisplayInfo> detect();

// detect() run on the UI thread, waited for at most 2 s. No reading when the job cannot be
// posted, is dropped unrun or answers late; a late answer is lost. Logs nothing.
std::optional<DisplayInfo> detect_reliable(const shell::AppHandle& app);

// The watch loop: reads every 5 s through screen_reader, writes DISPLAYS and raises the
// violation; restarted 2 s after it ends. Never returns.
void watch_displays(shell::AppHandle app);

// The watch loops and their supervisors: every 5 s, restarted 2 s after an end.
inline runtime::LoopGroup loops({WATCH_PERIOD, RESTART_DELAY});

// The watch loop's reading: detect_reliable, which only a test build replaces.
inline base::Tunable<std::function<std::optional<DisplayInfo>(const shell::AppHandle&)>>
    screen_reader{detect_reliable};

}  // namespace lockdown::displays
