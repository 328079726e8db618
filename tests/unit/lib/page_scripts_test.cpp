// The compiled-in page scripts: what ships is valid JavaScript, the template is filled in the
// right places, and each script is one self-invoking function.
#include "lib/page_scripts/page_scripts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "downloads/downloads.h"
#include "lockdown/keyboard/keyboard.h"
#include "sys/process.h"
#include "sys/text.h"

namespace {

namespace fs = std::filesystem;

// SetUp skips every NodeTest when node is not at this fixed path.
const fs::path kNode = "/usr/bin/node";
// TearDown points tool_root back at this directory, so later tests in the binary run the fake
// tools again.
const fs::path kFakeRoot =
    (fs::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root").lexically_normal();

// Runs node on a file holding `source`; the tool runner's error, or node's output.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kNode)) GTEST_SKIP() << "node is not installed (scripts/setup.sh)";
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/vx-scripts-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sys::tool_root.set("");  // the real node, not a fake tool
  }
  void TearDown() override {
    sys::tool_root.set(kFakeRoot.string());
    // dir_ stays empty when SetUp skipped before mkdtemp, so there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  sys::Output node(const std::vector<std::string>& flags, const std::string& source) {
    // The counter gives each call its own file, script-1.js then script-2.js, so two scripts run
    // in one test never overwrite each other.
    fs::path file = dir_ / ("script-" + std::to_string(++files_) + ".js");
    // The temporary stream is flushed and closed at the end of this statement, before node opens
    // the file.
    std::ofstream(file, std::ios::binary) << source;
    std::vector<std::string> args = flags;
    // The file goes after the flags: {"--check"} runs node --check <dir>/script-N.js.
    args.push_back(file.string());
    auto out = sys::run_tool(kNode.string(), args);
    EXPECT_TRUE(out) << out.error();
    // A failed run has already been reported above; an empty Output lets the caller's checks fail
    // instead of reading an error as a value.
    return out ? *out : sys::Output{};
  }
  fs::path dir_;
  int files_ = 0;
};

struct Script {
  const char* name;
  std::string source;
};

// The download notice's message holds a quote, angle brackets, a backslash and a newline, so
// node's parse check also covers how they are escaped into the script.
std::vector<Script> shipped() {
  return {
      {"offline banner", std::string(page_scripts::OFFLINE_BANNER_SCRIPT)},
      {"lockdown global", page_scripts::lockdown_global_script("1.3.0", "macos")},
      {"login navigation", std::string(page_scripts::LOGIN_NAVIGATION_SCRIPT)},
      {"old-engine guard", std::string(page_scripts::OLD_WEBKIT_GUARD_SCRIPT)},
      {"escape filter", std::string(lockdown::keyboard::ESCAPE_FILTER_SCRIPT)},
      {"download notice", downloads::toast_script("a \"<b>\" \\ \n", "#0b1020", 15000)},
  };
}

TEST_F(NodeTest, ShippedScriptsAreOneSelfInvokingFunctionEach) {
  for (const auto& script : shipped()) {
    SCOPED_TRACE(script.name);
    // --check only parses, so browser globals such as window need not exist.
    auto out = node({"--check"}, script.source);
    EXPECT_TRUE(out.status.success()) << out.stderr_text;
    std::string_view body = sys::trim_white_space(script.source);
    EXPECT_TRUE(body.starts_with("(function () {")) << body.substr(0, 40);
    EXPECT_TRUE(body.ends_with("})();"));
    for (const char* placeholder : {"__VX_APP_VERSION__", "__VX_PLATFORM_NAME__", "__VX_MESSAGE__",
                                    "__VX_BACKGROUND__", "__VX_DURATION__"})
      EXPECT_EQ(script.source.find(placeholder), std::string::npos) << placeholder;
  }
}

TEST_F(NodeTest, LockdownGlobalIsFrozenAndReadOnly) {
  const std::string check = R"JS(
var g = window.__VX_LOCKDOWN__;
window.__VX_LOCKDOWN__ = { isLockdown: false };
delete window.__VX_LOCKDOWN__;
var d = Object.getOwnPropertyDescriptor(window, '__VX_LOCKDOWN__');
console.log(JSON.stringify([Object.keys(g), g.version, g.platform, g.isLockdown,
  Object.isFrozen(g), window.__VX_LOCKDOWN__ === g, d.writable, d.configurable, d.enumerable]));
)JS";
  std::string script = page_scripts::lockdown_global_script("1.3.0", "macos");
  // Run twice: the second definition fails silently and the first value stays.
  auto out = node({}, "var window = globalThis;\n" + script + script + check);
  EXPECT_TRUE(out.status.success()) << out.stderr_text;
  // Reassignment and delete left the value in place (=== g is true); the descriptor is not
  // writable, not configurable, but enumerable.
  EXPECT_EQ(out.stdout_text,
            "[[\"version\",\"platform\",\"isLockdown\"],\"1.3.0\",\"macos\",true,true,true,false,"
            "false,true]\n");
}

}  // namespace
