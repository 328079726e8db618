// The process-wide exam mode: one atomic byte, read by everyone through current() and changed
// only by the commands layer (state/mode_change/mode_change.h), by compare-and-swap.
#pragma once

#include <cstdint>
#include <string_view>

namespace state::mode {

// The stored byte is the enumerator's value; wire_name() gives the text form.
enum class Mode : uint8_t {
  Setup = 0,     // "setup"
  Exam = 1,      // "exam"
  PostExam = 2,  // "post_exam"
};

// The mode now (one atomic load).
Mode current();

// "setup", "exam", "post_exam"; "unknown" for any other value.
std::string_view wire_name(Mode mode);
// The stored byte, as error texts write it ("unexpected_mode:{n}").
constexpr uint8_t wire_value(Mode mode) { return static_cast<uint8_t>(mode); }

}  // namespace state::mode
