/*
 * Checks the application context built from the compile-time settings: the content security
 * policy, semantic-version parsing, the identity and package fields, the development-server
 * setting, the default window icon and the property list embedded in the built executable. Several
 * tests call build_app_context afresh and assert that it succeeded before reading any field. The
 * helpers authority and split exist only to rebuild the expected policy and to take it apart
 * again. The last test needs a built binary under VX_BINARY_DIR and objcopy at /usr/bin.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/settings.h"
#include "config/context.h"
#include "config/csp.h"
#include "config/icon.h"
#include "config/manifest.h"
#include "sys/process.h"

namespace {

std::string authority(std::string_view origin) {
  return std::string(origin.substr(origin.find("://") + 3));
}

// Splits at every occurrence of sep and keeps empty pieces, so "a  b" split on " " gives {"a", "",
// "b"} and a trailing separator gives a final empty piece. The policy checks rely on those empty
// pieces to catch doubled blanks. sep must be non-empty: an empty sep is found at start each time,
// and the loop never advances.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    // When no separator is left, the length npos takes the rest of the text. Otherwise the piece
    // is the at - start bytes before the separator.
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + sep.size();
  }
}

// Rebuilds the whole policy from the settings constants and compares it as one string. It then
// checks the policy's shape on its own, so a change in a setting or in the generator fails one
// check or the other.
TEST(PolicyTest, ElevenDirectivesInOrderFromTheSettings) {
  auto ctx = config::build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const std::string& policy = ctx->config.app.security.csp;

  const std::string exam(settings::EXAM_PLATFORM_ORIGIN), proctoring(settings::PROCTORING_ORIGIN);
  const std::string e = authority(exam), p = authority(proctoring);
  const std::string platform = exam + " " + proctoring + " https://*." + e + " https://*." + p;
  std::string videos;
  // Every video origin gets a leading blank, so videos is either empty or starts with " ". It can
  // then follow the storage wildcard directly.
  for (auto v : settings::VIDEO_EMBED_ORIGINS) videos += " " + std::string(v);
  const std::string expected =
      "default-src 'self' " + platform + "; script-src 'self' 'unsafe-inline' 'unsafe-eval' " +
      platform + "; style-src 'self' 'unsafe-inline' " + platform + " " +
      std::string(settings::FONT_STYLESHEET_ORIGIN) +
      "; img-src 'self' data: blob: https:"
      "; font-src 'self' data: " +
      std::string(settings::FONT_FILE_ORIGIN) +
      "; media-src 'self' blob: mediastream: https:"
      "; connect-src 'self' " +
      platform + " wss://" + e + " wss://" + p + " wss://*." + e + " wss://*." + p +
      " ipc: http://bridge.vx-lockdown.localhost"
      "; frame-src 'self' " +
      platform + " https://*." + std::string(settings::OBJECT_STORAGE_DOMAIN) + videos +
      "; frame-ancestors 'none'; object-src 'none'; base-uri 'self'";
  EXPECT_EQ(policy, expected);

  // With "; " as the separator, exactly 11 pieces means no directive is missing or empty. A
  // trailing ";" would not split off, so ends_with catches it instead.
  const auto directives = split(policy, "; ");
  ASSERT_EQ(directives.size(), 11u);
  EXPECT_FALSE(policy.ends_with(";"));
  const std::vector<std::string> names = {
      "default-src", "script-src", "style-src",       "img-src",    "font-src", "media-src",
      "connect-src", "frame-src",  "frame-ancestors", "object-src", "base-uri"};
  for (size_t i = 0; i < directives.size(); ++i) {
    SCOPED_TRACE(directives[i]);
    // words[0] is the directive name, and the rest are sources. A double blank would show up as an
    // empty word.
    auto words = split(directives[i], " ");
    EXPECT_EQ(words[0], names[i]);
    // split always returns at least one piece, so words[0] exists before this check. The check
    // then demands at least one source after the name.
    ASSERT_GT(words.size(), 1u);
    for (size_t w = 1; w < words.size(); ++w) {
      EXPECT_FALSE(words[w].empty());  // single blanks
      EXPECT_FALSE(words[w].starts_with("ws:")) << "plain websocket source " << words[w];
      EXPECT_FALSE(words[w] == "'unsafe-eval'" && names[i] != "script-src");
    }
  }
}

// Valid versions must yield the exact fields, with the prerelease cut at the first '-' and the
// build metadata at '+' (so "x-y" keeps its hyphen). Invalid ones fail with a message that quotes
// the input: two or four parts, a leading zero, "-01", an empty prerelease or build, a non-digit,
// empty text.
TEST(ManifestTest, ParsesSemanticVersions) {
  struct Case {
    std::string text;
    std::optional<config::SemVer> version;
  };
  const std::vector<Case> cases = {
      {"1.3.0", config::SemVer{1, 3, 0, "", ""}},
      {"0.1.0", config::SemVer{0, 1, 0, "", ""}},
      {"10.20.30-rc.1+build.5", config::SemVer{10, 20, 30, "rc.1", "build.5"}},
      {"1.0.0-x-y", config::SemVer{1, 0, 0, "x-y", ""}},
      {"1.3", std::nullopt},
      {"1.3.0.1", std::nullopt},
      {"01.3.0", std::nullopt},
      {"1.3.0-", std::nullopt},
      {"1.3.0-01", std::nullopt},
      {"1.3.0+", std::nullopt},
      {"1.a.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = config::parse_semver(c.text);
    // Asserting first means *c.version is dereferenced only when both sides hold a value.
    ASSERT_EQ(v.has_value(), c.version.has_value());
    if (v)
      EXPECT_EQ(*v, *c.version);
    else
      EXPECT_EQ(v.error(), "invalid version `" + c.text + "`");
  }
}

TEST(ManifestTest, ContextCarriesIdentityAddressesAndPackage) {
  auto ctx = config::build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->info.name, "Corvane Lockdown");
  EXPECT_EQ(ctx->info.version, "1.3.0");
  EXPECT_EQ(ctx->info.identifier, settings::APP_IDENTIFIER);
  EXPECT_EQ(ctx->package.version, (config::SemVer{1, 3, 0, "", ""}));
  EXPECT_EQ(ctx->package.package_name, "vx-lockdown");
  EXPECT_EQ(ctx->package.description, "Corvane Lockdown — app native d'examen verrouillé");

  // The frontend URL is the exam platform origin with a "/" appended.
  EXPECT_EQ(ctx->config.build.frontend.text, std::string(settings::EXAM_PLATFORM_ORIGIN) + "/");
  // Both branches are covered, so the test holds whatever value the build gives DEV_SERVER_ORIGIN.
  if (settings::DEV_SERVER_ORIGIN.empty()) {
    EXPECT_FALSE(ctx->config.build.dev_url);
  } else {
    ASSERT_TRUE(ctx->config.build.dev_url);
    EXPECT_EQ(ctx->config.build.dev_url->text, std::string(settings::DEV_SERVER_ORIGIN) + "/");
  }
  EXPECT_TRUE(ctx->config.app.windows.empty());
  EXPECT_EQ(ctx->config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico"}));
}

// An empty setting succeeds with no origin, and a bare http origin comes back unchanged. An https
// scheme, a trailing path, a missing host or a lone blank fails with an error that names the
// setting and quotes its value.
TEST(ManifestTest, DevelopmentServerSetting) {
  struct Case {
    std::string setting;
    std::optional<std::string> origin;  // none with `error` empty: no development server
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://localhost:3000", std::nullopt,
       "DEV_SERVER_ORIGIN `https://localhost:3000`: not an http origin"},
      {"http://localhost:3000/", std::nullopt,
       "DEV_SERVER_ORIGIN `http://localhost:3000/`: not a bare origin"},
      {"http://", std::nullopt, "DEV_SERVER_ORIGIN `http://`: not a bare origin"},
      {" ", std::nullopt, "DEV_SERVER_ORIGIN ` `: not an http origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto origin = config::dev_server_origin(c.setting);
    // A non-empty error selects the failure branch. The expected origin is compared only on
    // success.
    if (!c.error.empty()) {
      ASSERT_FALSE(origin);
      EXPECT_EQ(origin.error(), c.error);
    } else {
      ASSERT_TRUE(origin) << origin.error();
      EXPECT_EQ(*origin, c.origin);
    }
  }
}

// A build without a development server (a production build's default): no development address,
// no origin pattern for it and no empty one, and the same policy, which never names it.
TEST(ManifestTest, WithoutADevelopmentServerNothingNamesIt) {
  auto with = config::builtin_origins();
  ASSERT_TRUE(with) << with.error();
  // Forcing a development server onto a copy of the built-in origins lets both cases be compared
  // whatever the build's own setting is.
  with->dev_server = "http://localhost:3000";
  config::Origins without = *with;
  without.dev_server.reset();

  auto patterns = config::remote_origin_patterns(without);
  auto dev_patterns = config::remote_origin_patterns(*with);
  // Built with the server, the list has 7 patterns with the development origin last. Removing that
  // last one must leave exactly the list built without the server, so the setting adds one pattern
  // and no empty one.
  ASSERT_EQ(dev_patterns.size(), 7u);
  EXPECT_EQ(dev_patterns.back(), "http://localhost:3000");
  dev_patterns.pop_back();
  EXPECT_EQ(patterns, dev_patterns);
  for (const auto& p : patterns) EXPECT_FALSE(p.empty());

  auto config = config::build_config(without);
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->build.dev_url);
  auto dev_config = config::build_config(*with);
  ASSERT_TRUE(dev_config) << dev_config.error();
  ASSERT_TRUE(dev_config->build.dev_url);
  EXPECT_EQ(dev_config->build.dev_url->text, "http://localhost:3000/");
  // The development origin reaches only the navigation patterns and dev_url, so both policies are
  // equal and neither contains ":3000".
  EXPECT_EQ(config->app.security.csp, dev_config->app.security.csp);
  EXPECT_EQ(config->app.security.csp.find(":3000"), std::string::npos);
}

TEST(ManifestTest, DefaultWindowIconIsRawPixelsWithTransparentCorners) {
  auto ctx = config::build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  // 32 × 32 pixels at 4 bytes each is 4096 bytes. Alpha is byte (y*32+x)*4+3, e.g. (31,31) gives
  // 4095, the last byte.
  ASSERT_EQ(ctx->icon_rgba.size(), 4096u);
  EXPECT_EQ(ctx->icon_width, 32);
  EXPECT_EQ(ctx->icon_height, 32);
  auto alpha = [&](int x, int y) { return ctx->icon_rgba[(y * 32 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(alpha(x, y), 0);
  }
  EXPECT_EQ(alpha(16, 16), 255);  // the mark itself is opaque
  EXPECT_EQ(alpha(1, 16), 255);
}

// The executable carries the property list, byte for byte, in a section of its own.
TEST(ManifestTest, ExecutableCarriesThePropertyList) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n"
      "\t<string>" +
      std::string(settings::APP_IDENTIFIER) +
      "</string>\n"
      "\t<key>CFBundleName</key>\n"
      "\t<string>Corvane Lockdown</string>\n"
      "\t<key>CFBundleDisplayName</key>\n"
      "\t<string>Corvane Lockdown</string>\n"
      "\t<key>CFBundleExecutable</key>\n"
      "\t<string>vx-lockdown</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n"
      "\t<string>0.1.0</string>\n"
      "\t<key>CFBundleVersion</key>\n"
      "\t<string>0.1.0</string>\n"
      "\t<key>CFBundlePackageType</key>\n"
      "\t<string>APPL</string>\n"
      "\t<key>LSMinimumSystemVersion</key>\n"
      "\t<string>11.0</string>\n"
      "\t<key>NSCameraUsageDescription</key>\n"
      "\t<string>L'examen Corvane requiert l'accès à la caméra pour la surveillance pendant "
      "l'épreuve.</string>\n"
      "\t<key>NSMicrophoneUsageDescription</key>\n"
      "\t<string>L'examen Corvane requiert l'accès au microphone pour la surveillance pendant "
      "l'épreuve.</string>\n"
      "\t<key>NSHighResolutionCapable</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";

  // VX_BINARY_DIR must be defined at compile time as the folder that holds the built vx-lockdown
  // executable.
  const std::string exe = std::string(VX_BINARY_DIR) + "/vx-lockdown";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  // The process id in the file name keeps concurrent test runs from sharing one output file.
  auto out = std::filesystem::temp_directory_path() /
             ("vx-info-plist-" + std::to_string(::getpid()) + ".bin");
  sys::tool_root.set("");  // the real binutils, not a fake tool
  // With "-O binary --only-section", objcopy writes only the raw contents of that one section. The
  // file then holds the property list bytes with nothing around them.
  auto run = sys::run_tool("/usr/bin/objcopy",
                           {"-O", "binary", "--only-section=.vx_info_plist", exe, out.string()});
  ASSERT_TRUE(run) << run.error();
  // A tool that started but exited with an error is caught here, and its stderr becomes the
  // failure message.
  ASSERT_TRUE(run->status.success()) << run->stderr_text;
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::filesystem::remove(out);
  EXPECT_EQ(bytes.str(), expected);
}

}  // namespace
