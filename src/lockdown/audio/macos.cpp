/*
 * Reads and sets the output mute state by running osascript with one AppleScript line and reading
 * its trimmed standard output. A launch failure or a non-zero exit becomes an error text.
 */
#include "lockdown/audio/macos.h"

#include "sys/process.h"
#include "sys/text.h"

namespace lockdown::audio::macos {

std::expected<std::string, std::string> osascript(const std::string& script) {
  auto run = sys::run_tool("/usr/bin/osascript", {"-e", script});
  if (!run) return std::unexpected("osascript: " + run.error());
  if (!run->status.success()) return std::unexpected("osascript exit " + run->status.debug());
  return std::string(sys::trim_white_space(run->stdout_text));
}

std::optional<bool> is_muted() {
  auto out = osascript("output muted of (get volume settings)");
  if (!out) return std::nullopt;
  std::string_view text = sys::trim_white_space(*out);
  // Any osascript failure, and any output other than exactly "true" or "false", reads as unknown.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::expected<void, std::string> set_muted(bool muted) {
  auto out = osascript(std::string("set volume output muted ") + (muted ? "true" : "false"));
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace lockdown::audio::macos
