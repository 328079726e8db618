// The process-wide exam mode: one atomic byte, changed only by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lockdown::mode {

// The stored byte is the enumerator's value; wire_name() gives the text form.
enum class Mode : uint8_t {
  Setup = 0,     // "setup"
  Exam = 1,      // "exam"
  PostExam = 2,  // "post_exam"
};

inline std::atomic<Mode> MODE{Mode::Setup};

// "setup", "exam", "post_exam"; "unknown" for any other value.
std::string_view wire_name(Mode mode);
// The stored byte, as error texts write it ("unexpected_mode:{n}").
constexpr uint8_t wire_value(Mode mode) { return static_cast<uint8_t>(mode); }

// Exam to post-exam. Errors: "not_in_exam", "already_post_exam", "unexpected_mode:{n}".
std::expected<void, std::string> exit_exam();

}  // namespace lockdown::mode
