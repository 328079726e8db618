#include "state/mode/mode.h"

#include <atomic>

#include "state/testing.h"

namespace state::mode {
namespace detail {

// The stored mode. Its only writers are state/mode_change (which declares this function itself,
// so that no other layer's header names it) and the test reset.
std::atomic<Mode>& cell();
std::atomic<Mode>& cell() {
  static std::atomic<Mode> mode{Mode::Setup};
  return mode;
}

}  // namespace detail

Mode current() { return detail::cell().load(); }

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

}  // namespace state::mode

#if VX_TEST_SEAMS
void state::testing::set_mode(mode::Mode mode) { mode::detail::cell().store(mode); }
#endif
