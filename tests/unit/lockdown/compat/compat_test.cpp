// The supported-system check over sw_vers and the two built-in pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "lockdown/compat/compat.h"
#include "shell/mock/mock.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace {

namespace fs = std::filesystem;
using lockdown::compat::is_supported_version;

// Only a major part before the first dot that reads as a plain ASCII decimal fitting 32 bits, with
// an optional single plus sign, and is below 13 is rejected. Leading zeros still parse ("0012.6"
// is 12), while an overflow, sign or stray character makes the text unreadable and so supported.
TEST(SupportedSystem, VersionTexts) {
  struct Case {
    std::optional<std::string> version;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"13.0", true},
      {"14", true},
      {"15.2", true},
      {"+13.1", true},
      {"14.4.1", true},
      {"4294967295.1", true},
      {"12.7.6", false},
      {"10.15.7", false},
      {"0012.6", false},
      {"12", false},
      {"+12.1", false},
      {"0", false},
      {"12.", false},
      // Unreadable major parts count as supported.
      {"-13", true},
      {"13abc.1", true},
      {"abc", true},
      {".5", true},
      {"4294967296.1", true},
      {"99999999999999999999.1", true},
      {"", true},
      {"+", true},
      {"-", true},
      {"++12", true},
      {"+-12", true},
      {"12 .1", true},
      {"1 2.1", true},
      {"12a", true},
      {"\xd9\xa1\xd9\xa2.1", true},  // Arabic-Indic digits
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    // PrintToString gives a readable trace name for nullopt and non-ASCII texts.
    SCOPED_TRACE(testing::PrintToString(c.version));
    EXPECT_EQ(is_supported_version(c.version), c.supported);
  }
}

// A tool root of its own whose sw_vers runs `script` (a /bin/sh body) and logs its arguments.
class SwVers : public ::testing::Test {
 protected:
  // Each test gets its own empty root with no sw_vers until sw_vers() writes one.
  void SetUp() override {
    char tmpl[] = "/tmp/vx-compat-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "usr/bin");
    sys::tool_root.set(root_.string());
  }
  void TearDown() override {
    sys::tool_root.reset();
    fs::remove_all(root_);
  }

  // The script is written to a side file and renamed over the tool, so a run never sees a
  // half-written script, and the Schemes test can swap versions between requests.
  void sw_vers(const std::string& script) {
    fs::path tool = root_ / "usr/bin/sw_vers";
    fs::path next = root_ / "usr/bin/sw_vers.next";
    {
      std::ofstream out(next);
      // printf '%s\n' "$*" logs all arguments joined by spaces, one line per run, before the given
      // body runs.
      out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"" << args_log().string() << "\"\n"
          << script << "\n";
    }
    fs::permissions(next, fs::perms::owner_all);
    fs::rename(next, tool);
  }
  fs::path args_log() const { return root_ / "args.log"; }
  // Each run adds exactly one line, so counting newlines counts runs.
  size_t runs() const { return testsupport::count_of(testsupport::read_file(args_log()), "\n"); }

  fs::path root_;
};

// Output is trimmed of ASCII and Unicode white space but not inner blanks, invalid UTF-8 is
// replaced rather than rejected, stderr is ignored, and any non-zero exit, signal death or blank
// output gives nullopt.
TEST_F(SwVers, ProductVersionIsTheTrimmedOutputOfASuccessfulRun) {
  struct Case {
    const char* name;
    std::string script;  // empty: no sw_vers at all
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"plain", "echo 14.4.1", "14.4.1"},
      {"white space around", "printf ' \\t14.4.1\\r\\n\\n'", "14.4.1"},
      {"unicode white space", "printf '\\302\\24012.6\\342\\200\\203\\n'", "12.6"},
      {"inner blank kept", "echo '12 .1'", "12 .1"},
      {"stderr ignored", "echo 13.1; echo noise >&2", "13.1"},
      {"invalid utf-8 replaced", "printf '\\37712.1\\n'",
       "\xEF\xBF\xBD"
       "12.1"},
      {"only white space", "printf ' \\n\\t\\n'", std::nullopt},
      {"nothing printed", "true", std::nullopt},
      {"non-zero exit", "echo 12.7.6; exit 3", std::nullopt},
      {"killed by a signal", "echo 12.7.6; kill -9 $$", std::nullopt},
      {"missing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed on every pass so the missing case really finds no tool.
    fs::remove(root_ / "usr/bin/sw_vers");
    if (!c.script.empty()) sw_vers(c.script);
    EXPECT_EQ(lockdown::compat::macos_product_version(), c.version);
  }
  // One run each, with the single argument -productVersion.
  std::string log = testsupport::read_file(args_log());
  // The missing case never runs, hence size minus one; matching that count of "-productVersion\n"
  // lines shows each run got only that argument.
  EXPECT_EQ(runs(), cases.size() - 1);
  EXPECT_EQ(testsupport::count_of(log, "-productVersion\n"), cases.size() - 1);
}

// Only a successful read of an old version fails the check; a failing or absent sw_vers counts as
// supported.
TEST_F(SwVers, CheckFailsOpen) {
  sw_vers("echo 12.7.6");
  EXPECT_FALSE(lockdown::compat::is_supported());
  sw_vers("echo 13.0");
  EXPECT_TRUE(lockdown::compat::is_supported());
  sw_vers("echo 12.7.6; exit 1");
  EXPECT_TRUE(lockdown::compat::is_supported());
  fs::remove(root_ / "usr/bin/sw_vers");
  EXPECT_TRUE(lockdown::compat::is_supported());
}

// Where each piece stands in `page`; every piece must be there, in this order.
void expect_in_order(const std::string& page, const std::vector<std::string>& pieces) {
  // Each search starts just after the previous match, so pieces must appear in this order without
  // overlapping; the ASSERT returns from this helper only.
  size_t at = 0;
  for (const auto& piece : pieces) {
    size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + piece.size();
  }
}

// What both pages share: self-contained, no script, image or outside resource.
void expect_self_contained(const std::string& page) {
  for (const char* banned : {"<script", "<img", "src=", "url(", "@import", "<link", "<iframe"})
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  // Exactly one style block, and the page must open with this fixed prefix.
  EXPECT_EQ(testsupport::count_of(page, "<style>"), 1u);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n"));
}

TEST(BuiltInPages, UnsupportedSystemPage) {
  const std::string page = lockdown::compat::error_page_html_for("12.7.6");
  expect_self_contained(page);
  expect_in_order(page,
                  {
                      "<meta charset=\"utf-8\">",
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
                      "<title>Mise à jour de macOS requise</title>",
                      "<style>",
                      "html, body { margin: 0; height: 100%; }",
                      "background: #0b1020; color: #e6edf6;",
                      "font: 500 18px/1.5 -apple-system, system-ui, \"Segoe UI\", Roboto, "
                      "sans-serif;",
                      "padding: 48px; text-align: center;",
                      "-webkit-font-smoothing: antialiased;",
                      ".icon { font-size: 48px; margin-bottom: 24px; }",
                      "h1 { font-size: 24px; font-weight: 700; margin: 0 0 12px; }",
                      "p { max-width: 560px; color: #a3b3c8; margin: 0 0 12px; }",
                      ".steps { font-size: 15px; text-align: left; }",
                      ".ver { font-size: 13px; color: #6b7a90; margin-top: 24px; }",
                      "</style>\n</head>\n<body>",
                      "<div class=\"icon\">\u26a0</div>",
                      "<h1>Mise à jour de macOS requise</h1>",
                      "<p>Cette version de macOS est trop ancienne pour passer l'examen.\n"
                      "  Veuillez mettre à jour vers <strong>macOS Ventura (13)</strong> "
                      "ou plus récent,\n  puis relancer l'application.</p>",
                      "<p class=\"steps\">Pour mettre à jour : menu Pomme &#63743; &rarr; "
                      "Réglages Système\n  &rarr; Général &rarr; Mise à jour de logiciels.</p>",
                      "<div class=\"ver\">Version détectée : macOS 12.7.6</div>",
                      "</body>\n</html>\n",
                  });
  // The centring rule is checked on its own, without pinning its place in the order.
  EXPECT_TRUE(page.find("display: flex; flex-direction: column; align-items: center; "
                        "justify-content: center;") != std::string::npos);

  // Without a version the last block is empty; everything else is the same page.
  const std::string bare = lockdown::compat::error_page_html_for(std::nullopt);
  EXPECT_NE(bare.find("<div class=\"ver\"></div>"), std::string::npos);
  EXPECT_EQ(bare.find("Version détectée"), std::string::npos);
  const std::string line = "Version détectée : macOS 12.7.6";
  // Cutting the version line out of the full page must give the bare page exactly, so nothing else
  // depends on the version.
  std::string with = page;
  with.erase(with.find(line), line.size());
  EXPECT_EQ(with, bare);
}

// Each of < > & ' and " in the inserted text must come out as an entity.
TEST(BuiltInPages, VersionTextIsEscapedWhereItIsInserted) {
  const std::string page =
      lockdown::compat::error_page_html_for("14.4<script>alert('x')</script>&\"</div>");
  expect_self_contained(page);
  EXPECT_NE(page.find("<div class=\"ver\">Version détectée : macOS "
                      "14.4&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;&lt;/div&gt;"
                      "</div>"),
            std::string::npos);
  // Only the page's own two divs close; the injected </div> must not survive raw.
  EXPECT_EQ(testsupport::count_of(page, "</div>"), 2u);
}

TEST(BuiltInPages, UpdateRequiredPage) {
  const std::string page = lockdown::compat::update_page_html();
  // The download link is built from the configured platform origin plus /download.
  const std::string link = std::string(settings::EXAM_PLATFORM_ORIGIN) + "/download";
  expect_self_contained(page);
  expect_in_order(
      page,
      {
          "<meta charset=\"utf-8\">",
          "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
          "<title>Mise à jour requise — Corvane</title>",
          "html, body { margin: 0; height: 100%; }",
          "background: #0b1020; color: #e6edf6;",
          "font: 500 17px/1.6 -apple-system, system-ui, \"Segoe UI\", Roboto, sans-serif;",
          "padding: 48px 24px; box-sizing: border-box; text-align: center;",
          "-webkit-font-smoothing: antialiased;",
          "font-size: 11px; text-transform: uppercase; letter-spacing: .18em; "
          "color: #f59e0b;\n    margin-bottom: 16px;",
          "h1 { font-size: 26px; font-weight: 700; letter-spacing: -.02em; margin: 0 0 16px; }",
          "p { max-width: 520px; color: #a3b3c8; line-height: 1.6; margin: 0 0 10px; }",
          "display: inline-block; margin-top: 28px; padding: 14px 28px;",
          "background: #e6edf6; color: #0b1020; border-radius: 6px;",
          "font-weight: 600; font-size: 15px; text-decoration: none;",
          ".btn:hover { background: #ccd6e6; }",
          ".version { font-size: 12px; font-family: monospace; color: #4b5e75; "
          "margin-top: 24px; }",
          "</style>\n</head>\n<body>",
          "<div class=\"badge\">Mise &#224; jour requise</div>",
          "<h1>Nouvelle version disponible</h1>",
          "<p>Votre version de Corvane Lockdown est obsol&#232;te.</p>",
          "<p>T&#233;l&#233;chargez la nouvelle version pour pouvoir passer un examen.</p>",
          "<a class=\"btn\" href=\"" + link + "\">T&#233;l&#233;charger la mise &#224; jour</a>",
          "<p class=\"version\">Version actuelle&#160;: 1.3.0</p>",
          "</body>\n</html>\n",
      });
  // Apart from the title, the page is ASCII: accents and the no-break space are references.
  std::string rest = page;
  // Erases from <title> up to, but not including, </title>; every byte left must be below 0x80.
  rest.erase(rest.find("<title>"), rest.find("</title>") - rest.find("<title>"));
  for (unsigned char c : rest) ASSERT_LT(c, 0x80) << rest;
  // The download link carries no target attribute.
  EXPECT_EQ(page.find("target="), std::string::npos);
}

// The scheme handlers on the mock runtime, with a sw_vers that can change between requests.
class Schemes : public SwVers {
 protected:
  void SetUp() override {
    // The base setup runs first, so the tool root exists before any request is served.
    SwVers::SetUp();
    shell::Builder builder(backend);
    builder.scheme("vxcompat", lockdown::compat::serve_compat_page);
    builder.scheme("vxupdate", lockdown::compat::serve_update_page);
    // The built app is moved into the fixture and started with an event handler that does nothing.
    app.emplace(std::move(*builder.build()));
    app->start([](shell::AppHandle&, const shell::RunEvent&) {});
  }
  // Shared with the builder; tests call serve on it to send requests to the registered handlers.
  std::shared_ptr<shell::mock::MockBackend> backend = std::make_shared<shell::mock::MockBackend>();
  std::optional<shell::App> app;
};

// Every address, including an empty one or another host, gets the same page with status 200 and an
// HTML content type.
TEST_F(Schemes, EveryAddressGetsThePageBuiltAfresh) {
  const std::vector<std::string> tails = {"localhost/", "localhost/favicon.ico",
                                          "other.host:8080/a/b?c=d#e", "", "localhost"};
  sw_vers("echo 12.7.6");
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail);
    auto compat = backend->serve("vxcompat", "vxcompat://" + tail);
    ASSERT_TRUE(compat);
    EXPECT_EQ(compat->status, 200);
    EXPECT_EQ(compat->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(compat->body, lockdown::compat::error_page_html_for("12.7.6"));
    auto update = backend->serve("vxupdate", "vxupdate://" + tail);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->status, 200);
    EXPECT_EQ(update->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(update->body, lockdown::compat::update_page_html());
  }
  // One sw_vers run per unsupported-system page, none for the update page.
  EXPECT_EQ(runs(), tails.size());
  // A new version must appear in the next response, so the page is not cached between requests.
  sw_vers("echo 11.2");
  EXPECT_NE(backend->serve("vxcompat", "vxcompat://localhost/")->body.find("macOS 11.2</div>"),
            std::string::npos);
  // With no sw_vers the page is still served, with the empty version block.
  fs::remove(root_ / "usr/bin/sw_vers");
  auto bare = backend->serve("vxcompat", "vxcompat://localhost/");
  EXPECT_EQ(bare->status, 200);
  EXPECT_EQ(bare->body, lockdown::compat::error_page_html_for(std::nullopt));
}

}  // namespace
