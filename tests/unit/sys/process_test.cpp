// The system-tool runner and its lenient UTF-8 decoding.
#include "sys/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Fake tools in a scratch root: the runner captures both streams and the exit status.
class ToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("vx-tools-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "usr/bin");
    sys::testing::set_tool_root(root.string());
  }
  void TearDown() override {
    sys::testing::set_tool_root("");
    std::filesystem::remove_all(root);
  }
  void tool(const std::string& name, const std::string& body) {
    auto path = root / "usr/bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  std::filesystem::path root;
};

TEST_F(ToolRunner, CapturesStreamsAndStatus) {
  tool("fake", "printf 'out:%s|%s' \"$1\" \"$2\"; printf 'caf\\303\\251 \\377' >&2; exit 3");
  auto out = sys::run_tool("/usr/bin/fake", {"a b", "$(rm -rf x)"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "out:a b|$(rm -rf x)");  // arguments are never interpreted
  EXPECT_EQ(out->stderr_text, "café \xEF\xBF\xBD");
  EXPECT_EQ(out->status.debug(), "Some(3)");
  EXPECT_FALSE(out->status.success());

  tool("killed", "kill -9 $$");
  auto killed = sys::run_tool("/usr/bin/killed", {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.debug(), "None");

  auto missing = sys::run_tool("/usr/bin/absent", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Utf8, LossyDecoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::lossy_utf8(c.in), c.out);
    EXPECT_EQ(sys::is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
