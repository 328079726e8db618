// The native-command permission set: permission manifests, the application's grant, the table
// they resolve into at start-up, and the gate the shell consults for every page call.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/pattern.h"
#include "net/url.h"
#include "shell/shell.h"

namespace config {

// A scope value, an object such as {"url": "mailto:*"}.
using ScopeValue = shell::Json;

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeValue>> scope_allow, scope_deny;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
};

// A named group of permissions. A member is the identifier of a permission or set of the same
// manifest, or "feature:identifier" for one of another feature.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;  // referred to as "feature/default"
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

// Every manifest by feature name. The application's own manifest is under APP_MANIFEST; its
// permissions are referred to without a feature prefix.
using Manifests = std::map<std::string, Manifest>;
inline constexpr std::string_view APP_MANIFEST = "application";

// The shell's overall default set: the feature defaults of events, application information,
// windows and web views.
inline constexpr std::string_view SHELL_DEFAULT = "vx/default";

struct Grant {
  std::string identifier;
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // web-view-label patterns
  bool local = false;                 // the application's own content
  std::vector<std::string> remote;    // origin patterns
  std::vector<std::string> permissions;
};

// The application's commands (the command table's names) and its manifest of one permission
// each.
const std::vector<std::string_view>& app_commands();
Manifest app_manifest();
// The shell's manifests: an allow and a deny permission per shell command, each feature's
// default set, the opener's URL scope, and the overall default set.
Manifests shell_manifests();

// APP_GRANT: window "main", local content and `remote` (REMOTE_ORIGIN_PATTERNS), granted the
// shell's overall default, the events default again, the monitor listing again, fullscreen,
// always-on-top, the opener's open-URL permission and URL scope, and the application's eight.
Grant app_grant(std::vector<std::string> remote);

// The application's own content: documents under the front-end location, and the built-in
// schemes.
struct LocalContent {
  net::Url frontend;
  std::vector<std::string> schemes;
  bool contains(const Address& address) const;
};

// The gate's view of one place a command may be called from.
struct Entry {
  size_t context = 0;  // index into AclTable::contexts; 0 is local content when the grant has it
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
};

struct Context {
  std::optional<OriginPattern> remote;  // none: local content
};

struct Scope {
  std::vector<ScopeValue> allow, deny;
};

struct AclTable {
  std::vector<Context> contexts;
  std::map<std::string, std::vector<Entry>, std::less<>> allowed, denied;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by feature
  bool has_app_manifest = false;
};

// Resolves the grants against the manifests: every set expanded, one entry per granted command
// and context, duplicates kept. A pattern that does not compile, an unknown permission or a
// cycle of sets is an error.
std::expected<AclTable, std::string> resolve(const Manifests& manifests,
                                             const std::vector<Grant>& grants);

// The gate over a resolved table. Immutable once built; safe to share between threads.
class Gate {
 public:
  Gate() = default;  // admits nothing
  static std::expected<Gate, std::string> create(AclTable table, LocalContent local);

  // Whether a page call of `command` from `origin` may go on: no denying entry matches, and at
  // least one allowing entry does.
  bool admits(const shell::CallOrigin& origin, std::string_view command) const;
  // Whether the external-URL opener may open `url`: within the opener's URL scope.
  bool opener_allows(std::string_view url) const;

  const AclTable& table() const { return data_->table; }
  shell::Permissions permissions() const;

 private:
  struct Data {
    AclTable table;
    LocalContent local;
    std::vector<Glob> opener_allow, opener_deny;
  };
  std::shared_ptr<const Data> data_;
};

}  // namespace config
