// The application context handed to the shell at start-up: identity, policy, permissions and
// the default window icon. Built once on the context thread and never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace config {

struct AppContext {
  shell::AppInfo info;
  shell::Permissions permissions;
  std::vector<uint8_t> icon_rgba;  // the default window icon, when present
  int icon_width = 0, icon_height = 0;
};

// Builds the context from the built-in constants; a constant that fails to parse is an error.
std::expected<AppContext, std::string> build_app_context();

}  // namespace config
