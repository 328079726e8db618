#include "lib/page_scripts/page_scripts.h"

#include "sys/text.h"

namespace page_scripts {

std::string lockdown_global_script(std::string_view version, std::string_view platform) {
  return sys::fill_placeholders(LOCKDOWN_GLOBAL_TEMPLATE, {{"__VX_APP_VERSION__", version},
                                                           {"__VX_PLATFORM_NAME__", platform}});
}

}  // namespace page_scripts
