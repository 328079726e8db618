/*
 * Assembles the AppContext in dependency order: the origins feed both the configuration and the
 * single grant's remote patterns, the configuration's front end defines local content for the
 * gate, and the gate yields the shell's permission callbacks. The first failing step's error text
 * is returned as it is.
 */
#include "config/context.h"

#include "base/settings.h"
#include "config/icon.h"

namespace config {

std::expected<AppContext, std::string> build_app_context() {
  AppContext ctx;
  auto origins = builtin_origins();
  if (!origins) return std::unexpected(origins.error());

  auto config = build_config(*origins);
  if (!config) return std::unexpected(config.error());
  ctx.config = std::move(*config);
  auto package = package_info();
  if (!package) return std::unexpected(package.error());
  ctx.package = std::move(*package);

  ctx.manifests = shell_manifests();
  // Added under APP_MANIFEST, where app_grant's unprefixed command permissions are looked up.
  ctx.manifests.emplace(APP_MANIFEST, app_manifest());
  auto table = resolve(ctx.manifests, {app_grant(remote_origin_patterns(*origins))});
  if (!table) return std::unexpected(table.error());
  LocalContent local{
      ctx.config.build.frontend,
      {std::string(COMPAT_SCHEME), std::string(UPDATE_SCHEME), std::string(ASSET_SCHEME)}};
  auto gate = Gate::create(std::move(*table), std::move(local));
  if (!gate) return std::unexpected(gate.error());
  ctx.gate = std::move(*gate);

  ctx.info.name = ctx.package.name;
  ctx.info.version = std::string(settings::APP_VERSION);
  ctx.info.identifier = ctx.config.identifier;
  ctx.permissions = ctx.gate.permissions();
  ctx.icon_rgba.assign(DEFAULT_WINDOW_ICON.begin(), DEFAULT_WINDOW_ICON.end());
  ctx.icon_width = ctx.icon_height = WINDOW_ICON_SIZE;
  return ctx;
}

}  // namespace config
