// The application manifest: identity, configuration, package information and the built-in
// origins they are made of.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"
#include "shell/shell.h"

namespace config {

// The shell's IPC endpoint as the page's policy names it.
inline constexpr std::string_view SHELL_IPC_ORIGIN = "http://bridge.vx-lockdown.localhost";
// The shell's own asset scheme and the application's built-in page schemes: local content.
inline constexpr std::string_view ASSET_SCHEME = "vx";
inline constexpr std::string_view COMPAT_SCHEME = "vxcompat";
inline constexpr std::string_view UPDATE_SCHEME = "vxupdate";

inline constexpr std::string_view AUTHORS = "Corvane";
inline constexpr std::string_view DESCRIPTION = "Corvane Lockdown — app native d'examen verrouillé";

inline constexpr std::array<std::string_view, 5> ICON_FILES = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// The built-in origins, checked, with the hosts the policy and the patterns are made of. A host
// is everything after "scheme://" (so it keeps a written port).
struct Origins {
  std::string exam_platform, exam_host;
  std::string proctoring, proctoring_host;
  std::string publisher_app, publisher_domain;
  std::optional<std::string> dev_server;  // none: the build has no development server
  std::string font_stylesheet, font_file;
  std::string object_storage_domain;
  std::array<std::string, 4> video_embed;
  std::string shell_ipc;
};

// The origins of the build's settings; an origin that is not a bare origin of its scheme is an
// error.
std::expected<Origins, std::string> builtin_origins();

// The development server of a DEV_SERVER_ORIGIN setting: none when it is empty, else the setting,
// which must be a bare http origin.
std::expected<std::optional<std::string>, std::string> dev_server_origin(std::string_view setting);

// REMOTE_ORIGIN_PATTERNS: exam platform, its subdomains, the proctoring service's subdomains,
// the proctoring service, the publisher's app, its domain's subdomains, the development server
// when there is one.
std::vector<std::string> remote_origin_patterns(const Origins& origins);

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Semantic versioning 2.0: "MAJOR.MINOR.PATCH[-pre][+build]", no leading zeros.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecurityConfig {
  std::string csp;                     // CONTENT_SECURITY_POLICY
  std::optional<std::string> dev_csp;  // none
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;        // empty
  bool isolation = false;                      // page messages go straight to the IPC
  std::map<std::string, std::string> headers;  // none
  std::vector<std::string> grants;             // none named: APP_GRANT applies
};

struct AppConfig {
  std::vector<shell::WindowConfig> windows;  // none: window "main" is made in code
  SecurityConfig security;
  bool tray = false;
  bool global_api = false;
  bool macos_private_api = false;
};

struct BuildConfig {
  std::optional<net::Url> dev_url;  // DEV_SERVER_ORIGIN + "/"; none without a development server
  net::Url frontend;                // EXAM_PLATFORM_ORIGIN + "/", a remote address
  std::optional<std::string> runner;
  std::vector<std::string> before_commands, features, watched;
};

struct Config {
  std::string product_name, version, identifier;
  AppConfig app;
  BuildConfig build;
  std::vector<std::string> icons;
  std::map<std::string, shell::Json> features;  // per-feature settings: none
};

std::expected<Config, std::string> build_config(const Origins& origins);
std::expected<PackageInfo, std::string> package_info();

}  // namespace config
