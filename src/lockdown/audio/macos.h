// The sound output through /usr/bin/osascript.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace lockdown::audio::macos {

// Runs one AppleScript; its standard output, trimmed. Errors: "osascript: {error}" when the tool
// cannot be run, "osascript exit {status}" when it fails.
std::expected<std::string, std::string> osascript(const std::string& script);

// True muted, false not muted, nothing when it cannot be told.
std::optional<bool> is_muted();

std::expected<void, std::string> set_muted(bool muted);

}  // namespace lockdown::audio::macos
