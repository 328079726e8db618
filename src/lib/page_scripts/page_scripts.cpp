/*
 * Fills the lockdown global's template by substituting two named placeholders, then lists window
 * "main"'s initialization scripts, with the filled global placed second.
 */
#include "lib/page_scripts/page_scripts.h"

#include "base/settings.h"
#include "sys/text.h"

namespace page_scripts {

std::string lockdown_global_script(std::string_view version, std::string_view platform) {
  return sys::fill_placeholders(LOCKDOWN_GLOBAL_TEMPLATE, {{"__VX_APP_VERSION__", version},
                                                           {"__VX_PLATFORM_NAME__", platform}});
}

std::vector<shell::InitScript> main_frame_scripts() {
  // The true in each entry marks it as main-frame only. The list order is the order in which the
  // scripts run.
  return {
      {std::string(OFFLINE_BANNER_SCRIPT), true},
      {lockdown_global_script(settings::APP_VERSION, settings::PLATFORM_NAME), true},
      {std::string(LOGIN_NAVIGATION_SCRIPT), true},
      {std::string(OLD_WEBKIT_GUARD_SCRIPT), true},
  };
}

}  // namespace page_scripts
