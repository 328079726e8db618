/*
 * Tests the gate that decides which page calls reach a command, and the table it is resolved from.
 * GateTest builds the real application context on the mock backend with windows "main" and
 * "other", sends each case through `backend->call` from a window and address, and checks whether
 * the call reached its command, was refused with the ACL text, or was refused by the opener's URL
 * scope. AclTableTest checks the resolved table's shape: its contexts, one run of eight entries
 * per granting permission, and the opener's scope. ResolveTest uses a small manifest to check
 * resolution errors and that a deny outweighs any number of allows.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/settings.h"
#include "config/acl.h"
#include "config/context.h"
#include "shell/mock/mock.h"
#include "shell/shell.h"

namespace {

using shell::Json;

// "https://exam.example:8443" -> "exam.example:8443"
std::string authority(std::string_view origin) {
  // Cuts only the scheme and its separator, so a path after the host would be kept along with the
  // host and port.
  return std::string(origin.substr(origin.find("://") + 3));
}

// The exact text the gate rejects a refused call with; Reaches cases use it to tell a refusal
// apart from a command failing for its own reasons.
std::string refusal(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

// The real context on the mock runtime, with windows "main" and "other" and a command handler
// that answers the application's commands.
class GateTest : public ::testing::Test {
 protected:
  // The context is built first because the builder takes its info and permissions; a context or
  // build failure stops the test at once instead of running cases on a half-made application.
  void SetUp() override {
    auto ctx = config::build_app_context();
    ASSERT_TRUE(ctx) << ctx.error();
    backend = std::make_shared<shell::mock::MockBackend>();
    shell::Builder builder(backend);
    builder.info(ctx->info).permissions(ctx->permissions).external_opener();
    // Reports names outside the application's commands as unhandled, and records each handled call
    // as `command@url` so the test can later compare it, in order, with the cases it expected to
    // reach the handler.
    builder.commands([this](shell::AppHandle&, shell::Invoke& call) {
      const auto& names = config::app_commands();
      if (std::ranges::find(names, call.command) == names.end()) return false;
      handled.push_back(call.command + "@" + call.origin.url);
      call.responder.resolve("handled");
      return true;
    });
    // Both windows open on the exam origin, so the cases for window "other" differ from those for
    // "main" only by window label; a failure to create either window fails the build.
    builder.setup([](shell::AppHandle& app) -> shell::Status {
      for (std::string label : {"main", "other"}) {
        shell::WindowConfig w{.label = label, .url = std::string(settings::EXAM_PLATFORM_ORIGIN)};
        if (auto made = app.create_window(w); !made) return std::unexpected(made.error());
      }
      return {};
    });
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    // Starts the application with an event callback that ignores every event.
    app->start([](shell::AppHandle&, const shell::RunEvent&) {});
  }

  std::shared_ptr<shell::mock::MockBackend> backend;
  std::optional<shell::App> app;
  std::vector<std::string> handled;
};

// Each case is a window, a page address, a command and its arguments. Reaches means the gate let
// the call through, even if the command then failed; Refused means the exact ACL text; OutOfScope
// means the opener's own URL refusal.
TEST_F(GateTest, AdmitsOnlyWindowMainOnListedOriginsAndLocalContent) {
  enum class Outcome { Reaches, Refused, OutOfScope };
  struct Case {
    std::string window, address, command;
    Json args;
    Outcome outcome;
    // When empty, a Reaches case checks only that the call was not refused; when set, the reply
    // must succeed and dump to exactly this text.
    std::string result = {};  // the exact reply, when it matters
  };
  const std::string exam(settings::EXAM_PLATFORM_ORIGIN), exam_host = authority(exam);
  const std::string proctoring(settings::PROCTORING_ORIGIN);
  const std::string proctoring_host = authority(proctoring);
  const std::string publisher_app(settings::PUBLISHER_APP_ORIGIN);
  const std::string publisher_domain(settings::PUBLISHER_DOMAIN);
  const std::string dev(settings::DEV_SERVER_ORIGIN), dev_host = authority(dev);
  const Json none = Json::object();
  // One-letter aliases keep the case table's rows short.
  const auto R = Outcome::Reaches, X = Outcome::Refused, S = Outcome::OutOfScope;

  std::vector<Case> cases = {
      // The exam platform at any path, query or fragment, and its subdomains.
      {"main", exam + "/", "enter_exam_mode", none, R, "\"handled\""},
      {"main", exam, "enter_exam_mode", none, R, "\"handled\""},
      {"main", exam + "/exam/42?step=3#q7", "enter_exam_mode", none, R, "\"handled\""},
      {"main", "https://eu.cdn." + exam_host + "/x", "attestation_context", none, R},
      // The proctoring service and its subdomains; the publisher's app and its domain's
      // subdomains; the development server.
      {"main", proctoring + "/room/1", "list_forbidden_apps", none, R},
      {"main", "https://eu." + proctoring_host + "/", "close_forbidden_apps", none, R},
      {"main", publisher_app + "/", "arm_native_heartbeat", none, R},
      {"main", "https://cdn." + publisher_domain + "/a?b", "set_capture_allowed", none, R},
      {"main", dev + "/", "exit_exam_mode", none, R},
      // Local content: the built-in pages and the shell's asset scheme.
      {"main", "vxcompat://localhost/", "focus_window", none, R},
      {"main", "vxupdate://localhost/", "enter_exam_mode", none, R},
      {"main", "vx://localhost/index.html", "focus_window", none, R},
      // Wrong scheme, port or host for a listed origin.
      {"main", "http://" + exam_host + "/", "enter_exam_mode", none, X},
      {"main", "https://" + dev_host + "/", "enter_exam_mode", none, X},
      {"main", "https://" + publisher_domain + "/", "focus_window", none, X},
      {"main", "https://" + exam_host + "@evil.example/", "focus_window", none, X},
      {"main", "https://evil.example/?u=" + exam, "focus_window", none, X},
      {"main", "about:blank", "focus_window", none, X},
      {"main", "data:text/html,hi", "focus_window", none, X},
      // Names no permission allows.
      {"main", exam + "/", "enter-exam-mode", none, X},
      {"main", exam + "/", "vx.window.close", none, X},
      {"main", exam + "/", "vx.window.hide", none, X},
      {"main", exam + "/", "vx.window.minimize", none, X},
      {"main", exam + "/", "vx.window.set_position", none, X},
      {"main", exam + "/", "vx.window.set_decorations", Json{{"value", false}}, X},
      {"main", exam + "/", "vx.window.set_title", Json{{"title", "x"}}, X},
      {"main", exam + "/", "vx.opener.reveal_item_in_dir", Json{{"path", "/etc"}}, X},
      {"main", exam + "/", "vx.opener.open_path", Json{{"path", "/etc/passwd"}}, X},
      // The shell's granted operations.
      {"main", exam + "/", "vx.app.name", none, R, "\"Corvane Lockdown\""},
      {"main", exam + "/", "vx.app.version", none, R, "\"1.3.0\""},
      {"main", exam + "/", "vx.app.identifier", none, R,
       Json(std::string(settings::APP_IDENTIFIER)).dump()},
      {"main", exam + "/", "vx.event.listen", Json{{"event", "e"}, {"handler", 7u}}, R, "7"},
      {"main", exam + "/", "vx.event.emit", Json{{"event", "e"}, {"payload", 1}}, R, "null"},
      {"main", exam + "/", "vx.event.emit_to",
       Json{{"target", "main"}, {"event", "e"}, {"payload", 2}}, R, "null"},
      {"main", exam + "/", "vx.event.unlisten", Json{{"event", "e"}, {"eventId", 7u}}, R, "null"},
      {"main", exam + "/", "vx.window.is_fullscreen", none, R, "false"},
      {"main", exam + "/", "vx.window.available_monitors", none, R},
      {"main", exam + "/", "vx.window.set_fullscreen", Json{{"value", true}}, R, "null"},
      {"main", exam + "/", "vx.window.set_always_on_top", Json{{"value", true}}, R, "null"},
      {"main", exam + "/", "vx.window.toggle_maximize", none, R, "null"},
      // The opener, within its URL scope only.
      {"main", exam + "/", "vx.opener.open_url", Json{{"url", "mailto:desk@exam.example"}}, R},
      {"main", exam + "/", "vx.opener.open_url", Json{{"url", "tel:+33100000000"}}, R},
      {"main", exam + "/", "vx.opener.open_url", Json{{"url", "http://help.example/"}}, R},
      {"main", exam + "/", "vx.opener.open_url", Json{{"url", "https://help.example/a"}}, R},
      {"main", exam + "/", "vx.opener.open_url", Json{{"url", "file:///etc/passwd"}}, S},
      {"main", exam + "/", "vx.opener.open_url", Json{{"url", "javascript:alert(1)"}}, S},
      {"main", exam + "/", "vx.opener.open_url", Json{{"url", "vxcompat://localhost/"}}, S},
      {"main", exam + "/", "vx.opener.open_url", Json{{"url", "smb://share/x"}}, S},
      {"other", exam + "/", "vx.opener.open_url", Json{{"url", "https://help.example/"}}, X},
      {"other", exam + "/", "vx.app.name", none, X},
  };
  // Every one of the eight, from an unlisted origin and from another window.
  for (std::string_view command : config::app_commands()) {
    // Each application command gets three refusals: an unlisted origin in "main", and both a
    // listed remote origin and local content in "other", showing that window "main" is required
    // whatever the address.
    cases.push_back({"main", "https://unlisted.example/", std::string(command), none, X});
    cases.push_back({"other", exam + "/", std::string(command), none, X});
    cases.push_back({"other", "vxcompat://localhost/", std::string(command), none, X});
  }

  std::vector<std::string> reached;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.address + " " + c.command);
    // Calls run one after another, so `handled` and the opener's log follow the case order.
    auto reply = backend->call(c.window, c.command, c.args, c.address);
    switch (c.outcome) {
      case Outcome::Reaches:
        // Passes on success or on any error other than the refusal, so a command that fails for
        // its own reasons still counts as having reached it.
        ASSERT_TRUE(reply || reply.error() != refusal(c.command)) << reply.error();
        if (!c.result.empty()) {
          ASSERT_TRUE(reply) << reply.error();
          EXPECT_EQ(reply->dump(), c.result);
        }
        // Only application commands are recorded, since the handler sees only those names;
        // built-in operations are answered elsewhere and would never appear in `handled`.
        if (std::ranges::find(config::app_commands(), c.command) != config::app_commands().end())
          reached.push_back(c.command + "@" + c.address);
        break;
      case Outcome::Refused:
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), refusal(c.command));
        break;
      case Outcome::OutOfScope:
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Not allowed to open url " + c.args["url"].get<std::string>());
        break;
    }
  }
  // Only the admitted application commands reached the handler; the opener opened only what
  // its scope allows.
  EXPECT_EQ(handled, reached);
  // Only the four in-scope URLs were opened, in call order; the out-of-scope cases and the call
  // from window "other" opened nothing.
  EXPECT_EQ(backend->opened_urls(),
            (std::vector<std::string>{"mailto:desk@exam.example", "tel:+33100000000",
                                      "http://help.example/", "https://help.example/a"}));
}

// The resolved grant: local content then the seven origins, one run of eight entries per
// granting permission, window "main" only; events and the monitor listing granted twice.
TEST(AclTableTest, ResolvesTheGrantIntoRunsOfEight) {
  // Checks the table the real context resolves to, through the gate built from it.
  auto ctx = config::build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const config::AclTable& t = ctx->gate.table();

  const std::string exam(settings::EXAM_PLATFORM_ORIGIN), proctoring(settings::PROCTORING_ORIGIN);
  const std::vector<std::string> remote = {
      exam,
      "https://*." + authority(exam),
      "https://*." + authority(proctoring),
      proctoring,
      std::string(settings::PUBLISHER_APP_ORIGIN),
      "https://*." + std::string(settings::PUBLISHER_DOMAIN),
      std::string(settings::DEV_SERVER_ORIGIN),
  };
  // Index 0 is local content, which has no remote pattern; indices 1 to 7 are the seven remote
  // patterns, in the order listed above.
  ASSERT_EQ(t.contexts.size(), 8u);
  EXPECT_FALSE(t.contexts[0].remote);
  for (size_t i = 0; i < remote.size(); ++i) {
    ASSERT_TRUE(t.contexts[i + 1].remote);
    EXPECT_EQ(t.contexts[i + 1].remote->text(), remote[i]);
  }

  // These five commands are granted by two permissions, so each has two runs of eight entries
  // instead of one.
  const std::set<std::string> twice = {"vx.event.listen", "vx.event.unlisten", "vx.event.emit",
                                       "vx.event.emit_to", "vx.window.available_monitors"};
  // Every command the shell implements is granted, and the application's.
  std::set<std::string> expected_keys(shell::builtin_commands().begin(),
                                      shell::builtin_commands().end());
  expected_keys.insert(twice.begin(), twice.end());
  for (auto c : config::app_commands()) expected_keys.emplace(c);

  std::set<std::string> keys;
  size_t entries = 0;
  for (const auto& [command, list] : t.allowed) {
    SCOPED_TRACE(command);
    keys.insert(command);
    entries += list.size();
    // Each entry's context is its index modulo eight, so every run walks the eight contexts in
    // order, and every entry names window "main" and no webview.
    ASSERT_EQ(list.size(), twice.contains(command) ? 16u : 8u);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].context, i % 8);
      ASSERT_EQ(list[i].windows.size(), 1u);
      EXPECT_EQ(list[i].windows[0].text(), "main");
      EXPECT_TRUE(list[i].webviews.empty());
    }
  }
  EXPECT_EQ(keys, expected_keys);
  // Worked count: with 20 keys, 5 of them granted twice, the total is 15 × 8 + 5 × 16 = 200
  // entries.
  EXPECT_EQ(entries, (expected_keys.size() - twice.size()) * 8 + twice.size() * 16);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.has_app_manifest);

  // The opener is the only global scope; its allow list must keep the order mailto, tel, http,
  // https, with no deny entries.
  ASSERT_EQ(t.global_scopes.size(), 1u);
  const config::Scope& opener = t.global_scopes.at("opener");
  EXPECT_EQ(Json(opener.allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(opener.deny.empty());
}

// The grant drawn from origins with and without a development server: only with one does a page
// on it reach the application's commands.
TEST(AclTableTest, TheDevelopmentServerIsGrantedOnlyWhenTheBuildHasOne) {
  // Resolves the table by hand from the built-in origins so the development server can be set or
  // removed between the two passes.
  auto origins = config::builtin_origins();
  ASSERT_TRUE(origins) << origins.error();
  config::Manifests manifests = config::shell_manifests();
  manifests.emplace(config::APP_MANIFEST, config::app_manifest());
  const std::string exam(settings::EXAM_PLATFORM_ORIGIN);
  for (bool dev : {true, false}) {
    SCOPED_TRACE(dev ? "with a development server" : "without one");
    if (dev)
      origins->dev_server = "http://localhost:3000";
    else
      origins->dev_server.reset();
    auto table =
        config::resolve(manifests, {config::app_grant(config::remote_origin_patterns(*origins))});
    ASSERT_TRUE(table) << table.error();
    // Without a development server there is one context fewer: local content plus six remote
    // patterns.
    EXPECT_EQ(table->contexts.size(), dev ? 8u : 7u);
    auto frontend = net::parse_url(exam + "/");
    ASSERT_TRUE(frontend);
    auto gate = config::Gate::create(std::move(*table), {*frontend, {}});
    ASSERT_TRUE(gate) << gate.error();
    for (std::string_view command : config::app_commands()) {
      SCOPED_TRACE(command);
      EXPECT_TRUE(gate->admits({"main", "main", exam + "/"}, command));
      // Any path on the development server is admitted only when it is in the grant; the same host
      // on another port never is.
      EXPECT_EQ(gate->admits({"main", "main", "http://localhost:3000/"}, command), dev);
      EXPECT_EQ(gate->admits({"main", "main", "http://localhost:3000/exam?x=1"}, command), dev);
      EXPECT_FALSE(gate->admits({"main", "main", "http://localhost:3001/"}, command));
    }
  }
}

TEST(AclTableTest, ApplicationManifestHoldsOnePermissionPerCommand) {
  const config::Manifest m = config::app_manifest();
  std::vector<std::string> ids;
  for (const auto& [id, p] : m.permissions) {
    ids.push_back(id);
    EXPECT_EQ(p.identifier, id);
    ASSERT_EQ(p.commands_allow.size(), 1u);
    // Removes the six-character "allow-" prefix and turns dashes into underscores:
    // "allow-focus-window" becomes "focus_window".
    std::string command = id.substr(6);
    std::ranges::replace(command, '-', '_');
    EXPECT_EQ(p.commands_allow[0], command);
    EXPECT_TRUE(p.commands_deny.empty());
    EXPECT_FALSE(p.scope_allow || p.scope_deny || p.platforms || p.description);
  }
  // Compared in iteration order, so both the set of identifiers and their order must match.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"allow-arm-native-heartbeat", "allow-attestation-context",
                                      "allow-close-forbidden-apps", "allow-enter-exam-mode",
                                      "allow-exit-exam-mode", "allow-focus-window",
                                      "allow-list-forbidden-apps", "allow-set-capture-allowed"}));
  EXPECT_FALSE(m.default_set);
  EXPECT_TRUE(m.sets.empty());
}

// A small manifest to show resolution faults and the precedence of a deny.
class ResolveTest : public ::testing::Test {
 protected:
  // "allow-x" and "deny-x" name the same command; sets loop-a and loop-b name each other, loop-b
  // through the qualified "f/loop-a", so expanding either never ends.
  void SetUp() override {
    config::Manifest f;
    f.permissions["allow-x"] = {.identifier = "allow-x", .commands_allow = {"x"}};
    f.permissions["deny-x"] = {.identifier = "deny-x", .commands_deny = {"x"}};
    f.sets["loop-a"] = {"loop-a", "", {"loop-b"}};
    f.sets["loop-b"] = {"loop-b", "", {"f/loop-a"}};
    manifests["f"] = f;
    manifests[std::string(config::APP_MANIFEST)] = config::app_manifest();
  }
  // A grant for window "main" on one remote origin with no local content; tests change single
  // fields of it to make a fault.
  config::Grant grant(std::vector<std::string> permissions) {
    return {.identifier = "G",
            .windows = {"main"},
            .local = false,
            .remote = {"https://exam.example"},
            .permissions = std::move(permissions)};
  }
  config::Manifests manifests;
};

TEST_F(ResolveTest, ReportsFaultsOfTheGrant) {
  struct Case {
    config::Grant grant;
    std::string error;
  };
  auto bad_window = grant({"f/allow-x"});
  bad_window.windows = {"ma[in"};
  auto bad_origin = grant({"f/allow-x"});
  bad_origin.remote = {"https://exam.*.example"};
  // Errors carry the grant's identifier. An unqualified "allow-x" is looked up in the application
  // manifest, hence "application/allow-x". A set cycle is reported at the set first expanded.
  const std::vector<Case> cases = {
      {bad_window, "G: unclosed [ in pattern `ma[in`"},
      {bad_origin, "G: invalid origin pattern `https://exam.*.example`: invalid host"},
      {grant({"f/allow-y"}), "G: unknown permission f/allow-y"},
      {grant({"allow-x"}), "G: unknown permission application/allow-x"},
      {grant({"g/default"}), "G: unknown permission g/default"},
      {grant({"f/loop-a"}), "G: permission set cycle at f/loop-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto t = config::resolve(manifests, {c.grant});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.error);
  }
}

TEST_F(ResolveTest, DenyOutweighsAllow) {
  shell::CallOrigin main{"main", "main", "https://exam.example/"};
  for (bool deny : {false, true}) {
    // Granting the same allow twice still admits, so a duplicate permission does no harm; adding
    // the deny refuses the call despite both allows.
    std::vector<std::string> granted = {"f/allow-x", "f/allow-x"};
    if (deny) granted.push_back("f/deny-x");
    auto t = config::resolve(manifests, {grant(granted)});
    ASSERT_TRUE(t) << t.error();
    auto gate = config::Gate::create(std::move(*t), {});
    ASSERT_TRUE(gate) << gate.error();
    EXPECT_EQ(gate->admits(main, "x"), !deny);
  }
  // A default-constructed gate admits nothing.
  EXPECT_FALSE(config::Gate().admits(main, "x"));
}

}  // namespace
