/*
 * Turns the build's settings into checked values. Each built-in origin is validated as a bare
 * origin of its scheme and its host extracted. The origins then feed the policy, the remote-origin
 * patterns and the build configuration, and the version setting is parsed as a semantic version
 * for the package information. Every check returns an error string naming the setting and its
 * value, and the first failure stops the whole construction, so builtin_origins must succeed
 * before its Origins can reach remote_origin_patterns or build_config.
 */
#include "config/manifest.h"

#include <charconv>

#include "base/settings.h"
#include "config/csp.h"

namespace config {
namespace {

using Text = std::expected<std::string, std::string>;

// The host ("host[:port]") of a bare origin "scheme://host[:port]", without a path or slash.
Text origin_host(std::string_view name, std::string_view origin, std::string_view scheme) {
  // Error text has the form "NAME `value`: reason", shared by every origin check here.
  auto bad = [&](std::string_view why) {
    return std::unexpected(std::string(name) + " `" + std::string(origin) +
                           "`: " + std::string(why));
  };
  std::string prefix = std::string(scheme) + "://";
  if (!origin.starts_with(prefix)) return bad("not an " + std::string(scheme) + " origin");
  std::string_view host = origin.substr(prefix.size());
  if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos)
    return bad("not a bare origin");
  auto url = net::parse_url(origin);
  if (!url) return bad(url.error());
  // The parser must agree: the origin is accepted only if it parses with path "/" and neither a
  // query nor a fragment.
  if (url->path != "/" || url->query || url->fragment) return bad("not a bare origin");
  return std::string(host);
}

// A bare domain name, such as the publisher's.
Text domain(std::string_view name, std::string_view value) {
  if (value.find(':') != std::string_view::npos)
    return std::unexpected(std::string(name) + " `" + std::string(value) + "`: not a domain");
  return origin_host(name, "https://" + std::string(value), "https");
}

std::expected<uint64_t, std::string> numeric(std::string_view part, std::string_view text) {
  uint64_t value = 0;
  // The end pointer is compared so that a digit prefix such as "1x" is refused; an empty part, a
  // value past uint64_t or a leading zero like "01" fails too, while "0" alone passes.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part[0] == '0'))
    return std::unexpected("invalid version `" + std::string(text) + "`");
  return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones of a pre-release without
// leading zeros.
bool identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // With no further dot, npos takes the rest of the string; otherwise the identifier ends just
    // before the dot, so "a..b" yields an empty identifier and fails.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      digits = digits && c >= '0' && c <= '9';
    }
    // Leading zeros are refused only in pre-release numeric identifiers: "-01" fails, but "+01"
    // passes because build metadata is checked with pre_release false.
    if (pre_release && digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::expected<net::Url, std::string> address(std::string_view name, std::string text) {
  auto url = net::parse_url(text);
  if (!url) return std::unexpected(std::string(name) + " `" + text + "`: " + url.error());
  return url;
}

}  // namespace

std::expected<Origins, std::string> builtin_origins() {
  Origins o;
  // Stores the origin into its field only when it checks out, and returns the host so the caller
  // can store that separately.
  auto https = [](std::string_view name, std::string_view origin, std::string& out) -> Text {
    auto host = origin_host(name, origin, "https");
    if (host) out = std::string(origin);
    return host;
  };
  auto exam = https("EXAM_PLATFORM_ORIGIN", settings::EXAM_PLATFORM_ORIGIN, o.exam_platform);
  if (!exam) return std::unexpected(exam.error());
  o.exam_host = *exam;
  auto proctor = https("PROCTORING_ORIGIN", settings::PROCTORING_ORIGIN, o.proctoring);
  if (!proctor) return std::unexpected(proctor.error());
  o.proctoring_host = *proctor;
  if (auto r = https("PUBLISHER_APP_ORIGIN", settings::PUBLISHER_APP_ORIGIN, o.publisher_app); !r)
    return std::unexpected(r.error());
  if (auto r = domain("PUBLISHER_DOMAIN", settings::PUBLISHER_DOMAIN); !r)
    return std::unexpected(r.error());
  // The domain check's result serves only for its error; the setting itself is stored unchanged.
  o.publisher_domain = std::string(settings::PUBLISHER_DOMAIN);
  auto dev = dev_server_origin(settings::DEV_SERVER_ORIGIN);
  if (!dev) return std::unexpected(dev.error());
  o.dev_server = std::move(*dev);
  if (auto r = https("FONT_STYLESHEET_ORIGIN", settings::FONT_STYLESHEET_ORIGIN, o.font_stylesheet);
      !r)
    return std::unexpected(r.error());
  if (auto r = https("FONT_FILE_ORIGIN", settings::FONT_FILE_ORIGIN, o.font_file); !r)
    return std::unexpected(r.error());
  if (auto r = domain("OBJECT_STORAGE_DOMAIN", settings::OBJECT_STORAGE_DOMAIN); !r)
    return std::unexpected(r.error());
  o.object_storage_domain = std::string(settings::OBJECT_STORAGE_DOMAIN);
  // All four video embed settings are checked under the same setting name, by position.
  for (size_t i = 0; i < o.video_embed.size(); ++i)
    if (auto r = https("VIDEO_EMBED_ORIGINS", settings::VIDEO_EMBED_ORIGINS[i], o.video_embed[i]);
        !r)
      return std::unexpected(r.error());
  o.shell_ipc = std::string(SHELL_IPC_ORIGIN);
  return o;
}

std::expected<std::optional<std::string>, std::string> dev_server_origin(std::string_view setting) {
  // An empty setting means no development server, which is success rather than an error.
  if (setting.empty()) return std::nullopt;
  if (auto r = origin_host("DEV_SERVER_ORIGIN", setting, "http"); !r)
    return std::unexpected(r.error());
  return std::string(setting);
}

std::vector<std::string> remote_origin_patterns(const Origins& o) {
  std::vector<std::string> patterns = {
      o.exam_platform,
      "https://*." + o.exam_host,
      "https://*." + o.proctoring_host,
      o.proctoring,
      o.publisher_app,
      "https://*." + o.publisher_domain,
  };
  // Appended last, and only when a development server is configured.
  if (o.dev_server) patterns.push_back(*o.dev_server);
  return patterns;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is split off first, at the first "+", so a "-" inside it, as in "1.0.0+a-b", is
  // not read as a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifiers(v.build, false))
      return std::unexpected("invalid version `" + std::string(text) + "`");
  }
  // The pre-release starts at the first "-" of what remains, so "1.0.0-rc-1" has pre-release
  // "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifiers(v.pre_release, true))
      return std::unexpected("invalid version `" + std::string(text) + "`");
  }
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return std::unexpected("invalid version `" + std::string(text) + "`");
    auto n = numeric(core.substr(0, dot), text);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::expected<Config, std::string> build_config(const Origins& origins) {
  Config c;
  c.product_name = std::string(settings::PRODUCT_NAME);
  c.version = std::string(settings::APP_VERSION);
  c.identifier = std::string(settings::APP_IDENTIFIER);
  c.app.security.csp = content_security_policy(origins);
  if (origins.dev_server) {
    // The trailing "/" turns the bare origin into an address with the root path.
    auto dev = address("development address", *origins.dev_server + "/");
    if (!dev) return std::unexpected(dev.error());
    c.build.dev_url = std::move(*dev);
  }
  auto frontend = address("front-end location", origins.exam_platform + "/");
  if (!frontend) return std::unexpected(frontend.error());
  c.build.frontend = std::move(*frontend);
  // Icons are listed by file name only; no file is read here.
  c.icons.assign(ICON_FILES.begin(), ICON_FILES.end());
  return c;
}

std::expected<PackageInfo, std::string> package_info() {
  auto version = parse_semver(settings::APP_VERSION);
  if (!version) return std::unexpected(version.error());
  return PackageInfo{std::string(settings::PRODUCT_NAME), std::move(*version), std::string(AUTHORS),
                     std::string(DESCRIPTION), std::string(settings::PACKAGE_NAME)};
}

}  // namespace config
