// The system-tool runner and its lenient UTF-8 decoding.
#include "sys/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_util.h"

namespace {

// Fake tools in a scratch root: the runner captures both streams and the exit status.
class ToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("vx-tools-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "usr/bin");
    sys::tool_root.set(root.string());
  }
  void TearDown() override {
    sys::tool_root.set("");
    std::filesystem::remove_all(root);
  }
  void tool(const std::string& name, const std::string& body) {
    auto path = root / "usr/bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // The tool that wrote its pid to `pid_file` has ended and been reaped.
  static void expect_reaped(const std::filesystem::path& pid_file) {
    const std::string pid = testsupport::read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    errno = 0;
    EXPECT_EQ(kill(std::stoi(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the tool is still there, or not reaped";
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

// A tool still running at the bound is killed and reaped, so its run ends by a signal (with its
// streams captured or on the client's own); a tool that has ended keeps its status even when
// something it left behind holds its streams open.
TEST_F(ToolRunner, RunsEndAtTheBound) {
  constexpr auto bound = std::chrono::milliseconds(1500);
  sys::tool_bound.set(bound);
  const std::string killed_line = "[lockdown] outil /usr/bin/hang arrêté après 1500 ms (SIGKILL)\n";
  struct Case {
    const char* name;
    std::string body;  // "$1": where the tool writes its process id
    std::string status, stdout_text, log;
    bool own_streams = false;    // run_tool_sharing_streams
    bool stdout_prefix = false;  // stdout_text begins what the tool printed
  };
  const std::vector<Case> cases = {
      {"sleeps forever", "echo $$ >\"$1\"; printf started; exec sleep 1000", "None", "started",
       killed_line},
      {"closes its streams, then sleeps", "echo $$ >\"$1\"; exec sleep 1000 >&- 2>&-", "None", "",
       killed_line},
      {"ends, leaving a child on its streams",
       "sleep 1000 & echo $! >\"$1.child\"; echo $$ >\"$1\"; printf done; exit 4", "Some(4)",
       "done", ""},
      {"sleeps forever, on the client's streams", "echo $$ >\"$1\"; exec sleep 1000", "None", "",
       killed_line, true},
      {"writes slowly forever", "echo $$ >\"$1\"; while :; do printf x; sleep 0.05; done", "None",
       "x", killed_line, false, true},
  };
  const auto pid_file = root / "pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool("hang", c.body);
    std::filesystem::remove(pid_file);
    sys::ExitStatus status;
    std::string stdout_text;
    std::chrono::steady_clock::duration took{};
    std::string log;
    {
      testsupport::StderrCapture err;
      const auto start = std::chrono::steady_clock::now();
      if (c.own_streams) {
        auto run = sys::run_tool_sharing_streams("/usr/bin/hang", {pid_file.string()});
        ASSERT_TRUE(run) << run.error();
        status = *run;
      } else {
        auto run = sys::run_tool("/usr/bin/hang", {pid_file.string()});
        ASSERT_TRUE(run) << run.error();
        status = run->status;
        stdout_text = run->stdout_text;
      }
      took = std::chrono::steady_clock::now() - start;
      log = err.text();
    }
    if (auto child = testsupport::read_file(pid_file.string() + ".child"); !child.empty())
      kill(std::stoi(child), SIGKILL);  // the test's own grandchild, left on purpose
    EXPECT_EQ(status.debug(), c.status);
    if (c.stdout_prefix)
      EXPECT_TRUE(stdout_text.starts_with(c.stdout_text)) << stdout_text;
    else
      EXPECT_EQ(stdout_text, c.stdout_text);
    EXPECT_EQ(log, c.log);
    EXPECT_GE(took, bound);  // a run that waited for the tool's 1000 s would hang the test
    expect_reaped(pid_file);
  }
  sys::tool_bound.reset();
}

// A stream that would hold more than OUTPUT_BOUND bytes fails the run at once: the tool is killed
// and reaped, whether it goes on, or has ended and left a child writing on its stream. The time
// bound only ends a run that the output bound failed to end; on a busy machine writing 16 MiB can
// take longer than the built-in one.
TEST_F(ToolRunner, OutputPastTheBoundFailsTheRun) {
  sys::tool_bound.set(std::chrono::minutes(2));
  const std::string too_large = "output of /usr/bin/flood larger than 16777216 bytes";
  const std::string past = "head -c 16777217 /dev/zero";
  struct Case {
    const char* name;
    std::string body;  // "$1": where the tool writes its process id
    std::string error;
  };
  const std::vector<Case> cases = {
      {"standard output, then sleeps", "echo $$ >\"$1\"; " + past + "; exec sleep 1000", too_large},
      {"standard error, then sleeps", "echo $$ >\"$1\"; " + past + " >&2; exec sleep 1000",
       too_large},
      {"one byte past, then ends", "echo $$ >\"$1\"; " + past, too_large},
      {"ends, leaving a child that writes past",
       "(sleep 0.2; " + past + "; exec sleep 1000) & echo $! >\"$1.child\"; echo $$ >\"$1\"",
       too_large},
      {"exactly the bound", "echo $$ >\"$1\"; head -c 16777216 /dev/zero", ""},
  };
  const auto pid_file = root / "pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool("flood", c.body);
    std::filesystem::remove(pid_file);
    std::filesystem::remove(pid_file.string() + ".child");
    testsupport::StderrCapture err;
    auto run = sys::run_tool("/usr/bin/flood", {pid_file.string()});
    if (auto child = testsupport::read_file(pid_file.string() + ".child"); !child.empty())
      kill(std::stoi(child), SIGKILL);  // the test's own grandchild, left on purpose
    if (c.error.empty()) {
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->status.debug(), "Some(0)");
      EXPECT_EQ(run->stdout_text, std::string(sys::OUTPUT_BOUND, '\0'));
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), c.error);
    }
    EXPECT_EQ(err.text(), "");
    expect_reaped(pid_file);
  }
  sys::tool_bound.reset();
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
