#include "config/context.h"

#include "config/settings.h"

namespace config {

std::expected<AppContext, std::string> build_app_context() {
  AppContext ctx;
  ctx.info.name = std::string(PRODUCT_NAME);
  ctx.info.version = std::string(APP_VERSION);
  ctx.info.identifier = std::string(APP_IDENTIFIER);
  ctx.permissions = shell::default_permissions();
  return ctx;
}

}  // namespace config
