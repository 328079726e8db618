#include "lockdown/kiosk/kiosk.h"

namespace lockdown::kiosk {
shell::Status apply_exam_lockdown(shell::Window&) { return std::unexpected(std::string("not_implemented")); }
void release_exam_lockdown(shell::Window&) {}
void restore_presentation_options() {}
}  // namespace lockdown::kiosk
