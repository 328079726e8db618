/*
 * Gets the hardware UUID by running the I/O registry tool and passing its standard output to the
 * registry-line parser in token.cpp.
 */
#include "lockdown/token/macos.h"

#include "lockdown/token/token.h"
#include "sys/process.h"

namespace lockdown::token::macos {

std::optional<std::string> device_id() {
  auto run = sys::run_tool("/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
  if (!run) return std::nullopt;
  return platform_uuid_from_registry(run->stdout_text);
}

}  // namespace lockdown::token::macos
