/*
 * Moves the exam mode between setup, exam and post-exam through the cell that mode.cpp defines.
 * Each step is one compare-and-swap, so of two concurrent callers only one makes a given step.
 */
#include "state/mode_change/mode_change.h"

#include <atomic>

#include "state/mode/mode.h"

namespace state::mode::detail {
// The stored mode (state/mode/mode.cpp).
std::atomic<Mode>& cell();
}  // namespace state::mode::detail

namespace state::mode_change {

using mode::Mode;

void reopen_after_exam() {
  Mode post = Mode::PostExam;
  (void)mode::detail::cell().compare_exchange_strong(post, Mode::Setup);
}

std::expected<void, std::string> enter_exam() {
  Mode found = Mode::Setup;
  // On failure compare_exchange_strong writes the mode it found into found, which picks the error
  // below; a cell holding PostExam gives "unexpected_mode:2".
  if (mode::detail::cell().compare_exchange_strong(found, Mode::Exam)) return {};
  if (found == Mode::Exam) return std::unexpected(std::string("already_in_exam"));
  return std::unexpected("unexpected_mode:" + std::to_string(mode::wire_value(found)));
}

std::expected<void, std::string> exit_exam() {
  Mode found = Mode::Exam;
  if (mode::detail::cell().compare_exchange_strong(found, Mode::PostExam)) return {};
  switch (found) {
    case Mode::Setup:
      return std::unexpected(std::string("not_in_exam"));
    case Mode::PostExam:
      return std::unexpected(std::string("already_post_exam"));
    default:
      return std::unexpected("unexpected_mode:" + std::to_string(mode::wire_value(found)));
  }
}

}  // namespace state::mode_change
