#include "lockdown/anti_capture/macos.h"

namespace lockdown::anti_capture::macos {
shell::Status set_sharing(shell::Window&, bool) { return std::unexpected(std::string("not_implemented")); }
}  // namespace lockdown::anti_capture::macos
