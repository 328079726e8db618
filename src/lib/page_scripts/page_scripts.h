// The scripts added to every document of window "main" (lib/page_scripts/*.js, compiled in).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace page_scripts {

// Shows a reconnection banner after two failed probes of the page's origin in a row.
extern const std::string_view OFFLINE_BANNER_SCRIPT;
// Defines the frozen, read-only window.__VX_LOCKDOWN__; see lockdown_global_script().
extern const std::string_view LOCKDOWN_GLOBAL_TEMPLATE;
// Makes one native navigation after a login, once the destination no longer redirects to it.
extern const std::string_view LOGIN_NAVIGATION_SCRIPT;
// Covers the page with a notice on engines without optional chaining.
extern const std::string_view OLD_WEBKIT_GUARD_SCRIPT;

// LOCKDOWN_GLOBAL_TEMPLATE with the version and platform texts put between its two pairs of
// double quotes. Both are built-in constants: they are inserted as they are.
std::string lockdown_global_script(std::string_view version, std::string_view platform);

// The four initialization scripts of window "main", each for the main frame only, in the order
// they run: banner, global (filled with the application's version and platform name), login
// navigation, old-engine guard.
std::vector<shell::InitScript> main_frame_scripts();

}  // namespace page_scripts
