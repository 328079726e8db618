/*
 * Builds the permission manifests and the application's grant, resolves them into an AclTable, and
 * wraps that table in the Gate the shell asks about every page call. shell_manifests and
 * app_manifest produce the manifests by feature, and app_grant names what window "main" may call.
 * resolve expands each grant's references through Expander into one Entry per command and context,
 * and gathers command-less scopes by feature. Gate::create compiles the opener's URL scope and
 * keeps everything in shared const Data, which admits and opener_allows only read.
 */
#include "config/acl.h"

#include <algorithm>
#include <set>

#include "base/settings.h"
#include "commands/commands.h"

namespace config {
namespace {

inline constexpr std::string_view kOpener = "opener";
inline constexpr std::string_view kDefault = "default";

// Turns a command's tail into a permission suffix: "set_fullscreen" becomes "set-fullscreen".
std::string kebab(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

Permission allow(std::string identifier, std::string command) {
  Permission p;
  p.identifier = std::move(identifier);
  p.commands_allow.push_back(std::move(command));
  return p;
}

// Always named "default", the identifier Expander reads as a manifest's default_set rather than as
// an ordinary set.
PermissionSet default_set(std::vector<std::string> members) {
  return PermissionSet{std::string(kDefault), "the feature's default permissions",
                       std::move(members)};
}

}  // namespace

const std::vector<std::string_view>& app_commands() {
  // Filled once, on the first call, and reused afterwards.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const commands::Command& command : commands::table()) out.push_back(command.name);
    return out;
  }();
  return names;
}

Manifest app_manifest() {
  Manifest m;
  // Keyed by command.permission(); emplace keeps the first permission when two commands share a
  // key.
  for (const commands::Command& command : commands::table())
    m.permissions.emplace(command.permission(),
                          allow(command.permission(), std::string(command.name)));
  return m;
}

Manifests shell_manifests() {
  Manifests out;
  // "vx.feature.command" -> an allow and a deny permission in the feature's manifest.
  for (std::string_view name : shell::builtin_commands()) {
    // Searching from index 3 skips the "vx." prefix: "vx.window.set_fullscreen" gives feature
    // "window" and id "set-fullscreen", so "allow-set-fullscreen" and "deny-set-fullscreen". Names
    // without the prefix, or without a second dot, are skipped.
    auto dot = name.find('.', 3);
    if (!name.starts_with("vx.") || dot == std::string_view::npos) continue;
    std::string feature(name.substr(3, dot - 3));
    std::string id = kebab(name.substr(dot + 1));
    Manifest& m = out[feature];
    m.permissions.emplace("allow-" + id, allow("allow-" + id, std::string(name)));
    Permission deny;
    deny.identifier = "deny-" + id;
    deny.commands_deny.push_back(std::string(name));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }

  // Assigning through out[...] creates a feature's manifest even when no built-in command belongs
  // to it, so each set named in "vx/default" exists.
  out["event"].default_set =
      default_set({"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
  out["app"].default_set =
      default_set({"allow-name", "allow-version", "allow-identifier", "allow-shell-version"});
  // The queries, and the maximise toggle of the drag region; no other state change.
  out["window"].default_set = default_set({
      "allow-label",
      "allow-title",
      "allow-is-fullscreen",
      "allow-is-decorated",
      "allow-is-resizable",
      "allow-is-always-on-top",
      "allow-is-focused",
      "allow-is-maximized",
      "allow-is-visible",
      "allow-inner-size",
      "allow-available-monitors",
      "allow-toggle-maximize",
  });
  // The shell exposes no web-view operation to the page.
  out["webview"].default_set = default_set({});

  // This permission has a scope and no commands, so resolve files it under global_scopes["opener"]
  // instead of making command entries; each prefix becomes a "prefix*" pattern that Gate::create
  // compiles.
  Manifest& opener = out[std::string(kOpener)];
  Permission urls;
  urls.identifier = "allow-default-urls";
  urls.description = "web, mail and telephone addresses";
  urls.scope_allow.emplace();
  for (std::string_view prefix : shell::OPENER_URL_PREFIXES)
    urls.scope_allow->push_back({{"url", std::string(prefix) + "*"}});
  opener.permissions.emplace(urls.identifier, std::move(urls));
  opener.default_set = default_set({"allow-open-url", "allow-default-urls"});

  // Members carry a feature prefix; bare ones would be looked up in the vx manifest itself.
  out["vx"].default_set =
      default_set({"event/default", "app/default", "window/default", "webview/default"});
  return out;
}

Grant app_grant(std::vector<std::string> remote) {
  Grant g;
  g.identifier = "APP_GRANT";
  g.windows = {std::string(settings::MAIN_WINDOW)};
  g.local = true;
  g.remote = std::move(remote);
  // Unprefixed entries, such as the command permissions appended below, resolve in APP_MANIFEST;
  // references that reach the same permission twice are kept twice.
  g.permissions = {
      std::string(SHELL_DEFAULT),        "event/default",
      "window/allow-available-monitors", "window/allow-set-fullscreen",
      "window/allow-set-always-on-top",  "opener/allow-open-url",
      "opener/allow-default-urls",
  };
  for (const commands::Command& command : commands::table())
    g.permissions.push_back(command.permission());
  return g;
}

// A built-in scheme admits the address whatever its host or path. Otherwise scheme and host are
// compared ignoring case and ports by effective_port(), and the path must start with the front-end
// path; an empty path is tested as "/", so it passes a front end whose path is "/".
bool LocalContent::contains(const Address& a) const {
  for (const auto& s : schemes)
    if (equals_ignoring_case(a.scheme, s)) return true;
  if (!a.has_authority || !equals_ignoring_case(a.scheme, frontend.scheme) ||
      !equals_ignoring_case(a.host, frontend.host) ||
      a.effective_port() != frontend.effective_port())
    return false;
  std::string_view path = a.path.empty() ? std::string_view("/") : a.path;
  return path.starts_with(frontend.path);
}

// ---- Resolution ---------------------------------------------------------------------------

namespace {

struct Granted {
  std::string feature;
  const Permission* permission;
};

// Expands one permission reference into Granted entries, following sets recursively. open_ holds
// the sets still being expanded: reaching one of them again is a cycle, while a set reached along
// two separate paths is simply expanded twice.
class Expander {
 public:
  explicit Expander(const Manifests& manifests) : manifests_(manifests) {}

  std::expected<void, std::string> expand(std::string_view ref, std::string_view feature,
                                          std::vector<Granted>& out) {
    std::string_view id = ref;
    // A "feature/id" reference switches the feature for this lookup and for the set's members.
    // E.g. "vx/default" opens vx's default set, whose "event/default" opens event's set, whose
    // "allow-listen" is then looked up in event.
    if (auto slash = ref.find('/'); slash != std::string_view::npos) {
      feature = ref.substr(0, slash);
      id = ref.substr(slash + 1);
    }
    std::string where = std::string(feature) + "/" + std::string(id);
    auto m = manifests_.find(std::string(feature));
    if (m == manifests_.end()) return std::unexpected("unknown permission " + where);

    const PermissionSet* set = nullptr;
    // "default" means the default_set when there is one; without one it falls through to a
    // permission or set of that name.
    if (id == kDefault && m->second.default_set) {
      set = &*m->second.default_set;
    } else if (auto p = m->second.permissions.find(std::string(id));
               p != m->second.permissions.end()) {
      out.push_back({std::string(feature), &p->second});
      return {};
    } else if (auto s = m->second.sets.find(std::string(id)); s != m->second.sets.end()) {
      set = &s->second;
    }
    if (!set) return std::unexpected("unknown permission " + where);
    if (!open_.insert(where).second) return std::unexpected("permission set cycle at " + where);
    for (const auto& member : set->permissions)
      if (auto r = expand(member, feature, out); !r) return r;
    open_.erase(where);
    return {};
  }

 private:
  const Manifests& manifests_;
  std::set<std::string> open_;
};

std::expected<std::vector<Glob>, std::string> compile_all(const std::vector<std::string>& texts) {
  std::vector<Glob> out;
  for (const auto& t : texts) {
    auto g = Glob::compile(t);
    if (!g) return std::unexpected(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

// No platform list means every platform; otherwise settings::PLATFORM_NAME must be listed.
bool for_this_platform(const Permission& p) {
  return !p.platforms ||
         std::ranges::find(*p.platforms, settings::PLATFORM_NAME) != p.platforms->end();
}

}  // namespace

std::expected<AclTable, std::string> resolve(const Manifests& manifests,
                                             const std::vector<Grant>& grants) {
  AclTable table;
  // Each grant appends its own contexts, so a local context gets index 0 only when no earlier
  // grant added any; a grant with neither local content nor remote patterns yields no entries.
  for (const Grant& grant : grants) {
    auto windows = compile_all(grant.windows);
    if (!windows) return std::unexpected(grant.identifier + ": " + windows.error());
    auto webviews = compile_all(grant.webviews);
    if (!webviews) return std::unexpected(grant.identifier + ": " + webviews.error());

    // Local content first, then the remote origins in their order.
    std::vector<size_t> contexts;
    if (grant.local) {
      contexts.push_back(table.contexts.size());
      table.contexts.push_back(Context{});
    }
    for (const auto& text : grant.remote) {
      auto pattern = OriginPattern::compile(text);
      if (!pattern) return std::unexpected(grant.identifier + ": " + pattern.error());
      contexts.push_back(table.contexts.size());
      table.contexts.push_back(Context{std::move(*pattern)});
    }

    std::vector<Granted> granted;
    // A fresh Expander per grant, with bare references resolved in APP_MANIFEST.
    Expander expander(manifests);
    for (const auto& ref : grant.permissions)
      if (auto r = expander.expand(ref, APP_MANIFEST, granted); !r)
        return std::unexpected(grant.identifier + ": " + r.error());

    // One Entry per context of this grant, all sharing the grant's window and web-view patterns; a
    // command granted twice gets its entries twice.
    auto add = [&](auto& map, const std::string& command) {
      auto& list = map[command];
      for (size_t c : contexts) list.push_back(Entry{c, *windows, *webviews});
    };
    for (const auto& [feature, p] : granted) {
      if (!for_this_platform(*p)) continue;
      bool has_scope = p->scope_allow || p->scope_deny;
      // A permission without commands only adds scope values, gathered by feature across grants;
      // with neither commands nor scope it adds nothing. Scopes on command permissions make
      // resolution fail.
      if (p->commands_allow.empty() && p->commands_deny.empty()) {
        if (!has_scope) continue;
        Scope& scope = table.global_scopes[feature];
        if (p->scope_allow) std::ranges::copy(*p->scope_allow, std::back_inserter(scope.allow));
        if (p->scope_deny) std::ranges::copy(*p->scope_deny, std::back_inserter(scope.deny));
        continue;
      }
      if (has_scope)
        return std::unexpected("command scopes are not supported: " + feature + "/" +
                               p->identifier);
      for (const auto& c : p->commands_allow) add(table.allowed, c);
      for (const auto& c : p->commands_deny) add(table.denied, c);
    }
  }
  table.has_app_manifest = manifests.contains(std::string(APP_MANIFEST));
  return table;
}

// ---- The gate -----------------------------------------------------------------------------

std::expected<Gate, std::string> Gate::create(AclTable table, LocalContent local) {
  // Only the opener's global scope is compiled: each value must be an object with a string "url",
  // such as {"url": "mailto:*"}, or creation fails with the value's dump. Other features' scopes
  // stay in the table as they are.
  auto data = std::make_shared<Data>();
  if (auto it = table.global_scopes.find(kOpener); it != table.global_scopes.end()) {
    auto urls = [](const std::vector<ScopeValue>& values,
                   std::vector<Glob>& out) -> std::expected<void, std::string> {
      for (const auto& v : values) {
        if (!v.is_object() || !v.contains("url") || !v["url"].is_string())
          return std::unexpected("opener scope value without a url: " + v.dump());
        auto g = Glob::compile(v["url"].get<std::string>());
        if (!g) return std::unexpected(g.error());
        out.push_back(std::move(*g));
      }
      return {};
    };
    if (auto r = urls(it->second.allow, data->opener_allow); !r) return std::unexpected(r.error());
    if (auto r = urls(it->second.deny, data->opener_deny); !r) return std::unexpected(r.error());
  }
  data->table = std::move(table);
  data->local = std::move(local);
  Gate gate;
  gate.data_ = std::move(data);
  return gate;
}

bool Gate::admits(const shell::CallOrigin& origin, std::string_view command) const {
  if (!data_) return false;
  const AclTable& t = data_->table;
  auto allowed = t.allowed.find(command);
  // A command with no allowing entry is refused before any deny lookup or address parse.
  if (allowed == t.allowed.end()) return false;

  // The address is read when an entry's window matches, and each context is matched at most
  // once per call.
  std::optional<Address> address;
  bool read = false;
  // known and hit cache the match results of contexts 0 to 63 as bits; a context at index 64 or
  // above is matched again each time it is asked for.
  uint64_t known = 0, hit = 0;
  auto in_context = [&](size_t i) {
    if (!read) {
      address = read_address(origin.url);
      read = true;
    }
    // An origin URL that read_address cannot parse matches no context, so no deny or allow entry
    // applies and the call is refused.
    if (!address) return false;
    if (i < 64 && (known >> i & 1)) return (hit >> i & 1) != 0;
    const Context& c = t.contexts[i];
    bool match = c.remote ? c.remote->matches(*address) : data_->local.contains(*address);
    if (i < 64) {
      known |= uint64_t{1} << i;
      if (match) hit |= uint64_t{1} << i;
    }
    return match;
  };
  // The place fits when the window label matches any window pattern or the web-view label matches
  // any web-view pattern; only then is the context, and so the address, checked.
  auto admits_entry = [&](const Entry& e) {
    bool place = std::ranges::any_of(
                     e.windows, [&](const Glob& g) { return g.matches(origin.window_label); }) ||
                 std::ranges::any_of(
                     e.webviews, [&](const Glob& g) { return g.matches(origin.webview_label); });
    return place && in_context(e.context);
  };

  // Denial wins: one matching deny entry refuses the call whatever the allow entries say.
  if (auto denied = t.denied.find(command); denied != t.denied.end())
    if (std::ranges::any_of(denied->second, admits_entry)) return false;
  return std::ranges::any_of(allowed->second, admits_entry);
}

// Deny patterns win over allow patterns; without an opener scope both lists are empty and every
// URL is refused.
bool Gate::opener_allows(std::string_view url) const {
  if (!data_) return false;
  auto match = [url](const Glob& g) { return g.matches(url); };
  if (std::ranges::any_of(data_->opener_deny, match)) return false;
  return std::ranges::any_of(data_->opener_allow, match);
}

shell::Permissions Gate::permissions() const {
  shell::Permissions p;
  // Each callback captures a copy of the gate, which shares its Data, so it stays usable after
  // this Gate is gone.
  p.admits = [gate = *this](const shell::CallOrigin& origin, std::string_view command) {
    return gate.admits(origin, command);
  };
  p.opener_allows = [gate = *this](std::string_view url) { return gate.opener_allows(url); };
  return p;
}

}  // namespace config
