#include "lockdown/mode/mode.h"

namespace lockdown::mode {

std::string_view wire_name(uint8_t mode) {
  switch (mode) {
    case SETUP:
      return "setup";
    case EXAM:
      return "exam";
    case POST_EXAM:
      return "post_exam";
    default:
      return "unknown";
  }
}

std::expected<void, std::string> exit_exam() {
  uint8_t found = EXAM;
  if (MODE.compare_exchange_strong(found, POST_EXAM)) return {};
  switch (found) {
    case SETUP:
      return std::unexpected(std::string("not_in_exam"));
    case POST_EXAM:
      return std::unexpected(std::string("already_post_exam"));
    default:
      return std::unexpected("unexpected_mode:" + std::to_string(found));
  }
}

}  // namespace lockdown::mode
