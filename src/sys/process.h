// The one way to run a system tool: absolute path, argument vector, no shell, both streams
// captured and decoded leniently as UTF-8, and a bound on how long a run may take.
//
// Threading: safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tunable.h"

namespace sys {

struct ExitStatus {
  std::optional<int> code;  // set after a normal exit; empty after a signal
  bool success() const { return code && *code == 0; }
  // "Some(0)" / "None", the form used in messages.
  std::string debug() const;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;  // lossy UTF-8
  std::string stderr_text;  // lossy UTF-8
};

// What every tool's absolute path is prefixed with: nothing in production builds; in test builds
// the fake-tool root (VX_TEST_TOOL_ROOT when set: the functional tests hand the client theirs).
extern base::Tunable<std::string> tool_root;

// Where the tool at `absolute_path` really lives: the path prefixed with tool_root.
std::string tool_path(std::string_view absolute_path);

// How long a tool may run. One still running then is ended with SIGKILL and reaped, so its run
// ends by a signal (status None), with one log line naming the tool and the bound.
inline constexpr std::chrono::milliseconds TOOL_BOUND = std::chrono::seconds(10);
inline base::Tunable<std::chrono::milliseconds> tool_bound{TOOL_BOUND};

// The most either captured stream may hold. A tool that writes more is ended with SIGKILL and
// reaped, and its run fails with "output of {path} larger than 16777216 bytes".
inline constexpr size_t OUTPUT_BOUND = 16 * 1024 * 1024;

// Runs the tool to completion, or until TOOL_BOUND (reading included). The error is the system's
// text when it cannot be started, or the OUTPUT_BOUND one.
std::expected<Output, std::string> run_tool(std::string_view absolute_path,
                                            const std::vector<std::string>& args);

// What the tool printed, without surrounding white space, when it ran and exited with status 0
// and printed something; none otherwise.
std::optional<std::string> tool_text(std::string_view absolute_path,
                                     const std::vector<std::string>& args);

// Runs the tool to completion, or until TOOL_BOUND, on the client's own standard streams; nothing
// is captured. The error is the system's text when it cannot be started.
std::expected<ExitStatus, std::string> run_tool_sharing_streams(
    std::string_view absolute_path, const std::vector<std::string>& args);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace sys
