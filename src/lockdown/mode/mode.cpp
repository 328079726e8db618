#include "lockdown/mode/mode.h"

namespace lockdown::mode {
std::string_view wire_name(uint8_t) { return "unknown"; }
std::expected<void, std::string> exit_exam() { return std::unexpected(std::string("not_implemented")); }
}  // namespace lockdown::mode
