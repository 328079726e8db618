// The scanner's fake tools (ps, kill, codesign under tests/support/fake-root), pointed at the
// files of one temporary folder. No test here reaches a real ps, kill or codesign.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lockdown/process_scanner/macos.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace scanner_test {

namespace fs = std::filesystem;

inline const fs::path kFakeRoot =
    (fs::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root").lexically_normal();

class FakeTools {
 public:
  // Names the fakes' files for the whole binary, before any thread runs a tool.
  static void name_files() {
    char tmpl[] = "/tmp/vx-scanner-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("VX_FAKE_PS_LISTING", listing_file().c_str(), 1);
    setenv("VX_FAKE_PS_LOG", (dir_ / "ps.log").c_str(), 1);
    setenv("VX_FAKE_KILL_LOG", kill_log().c_str(), 1);
    setenv("VX_FAKE_CODESIGN_TABLE", codesign_table().c_str(), 1);
    setenv("VX_FAKE_CODESIGN_LOG", (dir_ / "codesign.log").c_str(), 1);
  }
  static void remove_files() { fs::remove_all(dir_); }

  // Every test starts on the fake root with no listing, table or log, and an empty cache.
  static void reset() {
    sys::tool_root.set(kFakeRoot.string());
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    lockdown::process_scanner::macos::testing::clear_cache();
  }

  static fs::path listing_file() { return dir_ / "listing"; }
  static fs::path kill_log() { return dir_ / "kill.log"; }
  static fs::path codesign_table() { return dir_ / "codesign.table"; }

  // Replaces the fake ps listing in one step, so that a running scan sees the old or the new.
  static void list(const std::string& text) {
    fs::path next = dir_ / "listing.next";
    std::ofstream(next, std::ios::binary) << text;
    fs::rename(next, listing_file());
  }
  static void fail_ps(bool on) { flag(dir_ / "listing.fail", on); }
  static void fail_kill_for(const std::string& pids) {
    std::ofstream(dir_ / "kill.log.fail") << pids;
  }
  // What codesign says for `path`: `output` on standard error ("\n" breaks lines), `status`.
  static void sign(const std::string& path, const std::string& output, int status = 0) {
    std::ofstream(codesign_table(), std::ios::app)
        << path << '\t' << output << '\t' << status << '\n';
  }
  static void slow_codesign(bool on) { flag(dir_ / "codesign.table.slow", on); }

  static std::string kill_calls() { return testsupport::read_file(kill_log()); }
  static std::string codesign_calls() { return testsupport::read_file(dir_ / "codesign.log"); }
  static size_t codesign_runs(const std::string& path) {
    return testsupport::count_of(codesign_calls(), path + "\n");
  }
  static size_t ps_runs() {
    return testsupport::count_of(testsupport::read_file(dir_ / "ps.log"), "run\n");
  }
  static fs::path dir() { return dir_; }

 private:
  static void flag(const fs::path& path, bool on) {
    if (on)
      std::ofstream(path) << "";
    else
      fs::remove(path);
  }
  static inline fs::path dir_;
};

// A fixture on the fake tools: fresh files and an empty cache for each test, standard error
// captured (log() reads what came since the last call).
class FakeToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeTools::name_files(); }
  static void TearDownTestSuite() { FakeTools::remove_files(); }
  void SetUp() override {
    FakeTools::reset();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override { (void)::testing::internal::GetCapturedStderr(); }
  std::string log() { return testsupport::take_captured_stderr(); }
};

}  // namespace scanner_test
