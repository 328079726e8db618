/*
 * Gives each mode its wire name, and moves the shared MODE from exam to post-exam with a single
 * compare-and-swap.
 */
#include "lockdown/mode/mode.h"

namespace lockdown::mode {

std::string_view wire_name(Mode mode) {
  switch (mode) {
    case Mode::Setup:
      return "setup";
    case Mode::Exam:
      return "exam";
    case Mode::PostExam:
      return "post_exam";
  }
  return "unknown";
}

std::expected<void, std::string> exit_exam() {
  Mode found = Mode::Exam;
  // On failure, compare_exchange_strong writes the mode it saw into found, which picks the error:
  // a stored Setup gives not_in_exam.
  if (MODE.compare_exchange_strong(found, Mode::PostExam)) return {};
  switch (found) {
    case Mode::Setup:
      return std::unexpected(std::string("not_in_exam"));
    case Mode::PostExam:
      return std::unexpected(std::string("already_post_exam"));
    default:
      return std::unexpected("unexpected_mode:" + std::to_string(wire_value(found)));
  }
}

}  // namespace lockdown::mode
