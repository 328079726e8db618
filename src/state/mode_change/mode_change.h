// Every change of the exam mode, each one compare-and-swap. Only the commands layer links this
// layer: the features read the mode (state/mode/mode.h), the commands change it.
#pragma once

#include <expected>
#include <string>

namespace state::mode_change {

// Entry, first step: a finished exam (post-exam) goes back to setup; any other mode stays.
void reopen_after_exam();

// Entry, last step: setup to exam. Errors: "already_in_exam", "unexpected_mode:{n}".
std::expected<void, std::string> enter_exam();

// Exam to post-exam. Errors: "not_in_exam", "already_post_exam", "unexpected_mode:{n}".
std::expected<void, std::string> exit_exam();

}  // namespace state::mode_change
