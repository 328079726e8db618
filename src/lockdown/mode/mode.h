// The process-wide exam mode: one atomic byte, changed only by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lockdown::mode {

inline constexpr uint8_t SETUP = 0;
inline constexpr uint8_t EXAM = 1;
inline constexpr uint8_t POST_EXAM = 2;

inline std::atomic<uint8_t> MODE{SETUP};

// "setup", "exam", "post_exam"; "unknown" for any other value.
std::string_view wire_name(uint8_t mode);

// Exam to post-exam. Errors: "not_in_exam", "already_post_exam", "unexpected_mode:{n}".
std::expected<void, std::string> exit_exam();

}  // namespace lockdown::mode
