#pragma once

#include <optional>
#include <string>

namespace lockdown::token::macos {

// The hardware UUID from `ioreg -rd1 -c IOPlatformExpertDevice`; none when the tool cannot be
// started or prints no usable line. The exit status is not looked at.
std::optional<std::string> device_id();

}  // namespace lockdown::token::macos
