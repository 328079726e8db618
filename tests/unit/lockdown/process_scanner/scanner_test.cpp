// Listing, code-signing checks, scanning and closing through the fake ps, codesign and kill.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_tools.h"
#include "lockdown/process_scanner/macos.h"
#include "lockdown/process_scanner/process_scanner.h"

namespace {

namespace ps = lockdown::process_scanner;
using namespace std::chrono_literals;
using scanner_test::FakeTools;
using Labels = std::vector<std::optional<std::string>>;

// The output uses literal backslash-n pairs because sign() writes one tab-separated row per path.
// A real newline would split the row, and the fake turns the pairs into line breaks.
constexpr char kZoomAuthority[] =
    "Executable=/Applications/Meeting.app/Contents/MacOS/Meeting\\n"
    "Authority=Developer ID Application: Zoom Video Communications, Inc. (BJ4HAAB9B3)\\n"
    "Authority=Developer ID Certification Authority\\nAuthority=Apple Root CA";
// This bundle name matches no table entry, so anything flagged for it comes from its signature.
constexpr char kMeeting[] = "/Applications/Meeting.app/Contents/MacOS/Meeting";
constexpr char kSlack[] = "/Applications/Slack.app/Contents/MacOS/Slack";
constexpr char kQuickTime[] =
    "/System/Applications/QuickTime Player.app/Contents/MacOS/QuickTime Player";

class ScannerTools : public scanner_test::FakeToolsTest {
 protected:
  // Gives one optional label per process, in the order given.
  static Labels labels(const std::vector<ps::ProcInfo>& processes) {
    return ps::macos::authority_labels(processes);
  }
};

// Lines that do not parse are dropped. A listing left with no process is the error "ps: sortie
// vide". A nonzero ps exit is an error whatever ps printed. scan_once, list_forbidden and
// close_forbidden pass that error through unchanged, and no kill is run.
TEST_F(ScannerTools, EnumerationAndItsErrors) {
  FakeTools::list("  812 /Applications/zoom.us.app/Contents/MacOS/zoom.us\r\nbad line\n9 zsh\n");
  auto listing = ps::macos::enumerate();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->processes,
            (std::vector<ps::ProcInfo>{{"/Applications/zoom.us.app/Contents/MacOS/zoom.us", 812},
                                       {"zsh", 9}}));
  EXPECT_EQ(listing->unreadable, 0u);

  FakeTools::list("no pid here\n42\n");
  EXPECT_EQ(ps::macos::enumerate().error(), "ps: sortie vide");
  FakeTools::list("");
  EXPECT_EQ(ps::macos::enumerate().error(), "ps: sortie vide");

  FakeTools::list("1 zoom\n");
  FakeTools::fail_ps(true);  // the output is not looked at
  EXPECT_EQ(ps::macos::enumerate().error(), "ps exit Some(1)");
  EXPECT_EQ(ps::scan_once().error(), "ps exit Some(1)");
  EXPECT_EQ(ps::list_forbidden().error(), "ps exit Some(1)");
  EXPECT_EQ(ps::close_forbidden().error(), "ps exit Some(1)");
  EXPECT_EQ(FakeTools::kill_calls(), "");

  // A tool root that holds no ps makes the launch fail, and the OS error text becomes the scan
  // error.
  sys::tool_root.set((FakeTools::dir() / "no-tools").string());
  EXPECT_EQ(ps::scan_once().error(), "ps: No such file or directory (os error 2)");
}

// Labels are cached by path, and an absence is cached as well as a hit. An entry is reused while
// it is under 300 s old and checked again at exactly 300 s. The same path appearing twice in one
// call runs codesign once.
TEST_F(ScannerTools, AuthorityChecksAreCachedForFiveMinutes) {
  const std::string unsigned_app = "/Applications/Plain.app/Contents/MacOS/Plain";
  FakeTools::sign(kMeeting, kZoomAuthority, 1);  // the exit status does not count
  std::vector<ps::ProcInfo> processes = {{kMeeting, 1}, {unsigned_app, 2}, {kMeeting, 3}};
  const Labels expected = {"authority:zoom video communications", std::nullopt,
                           "authority:zoom video communications"};

  EXPECT_EQ(labels(processes), expected);
  EXPECT_EQ(FakeTools::codesign_runs(kMeeting), 1u) << "the same path twice in one call";
  EXPECT_EQ(FakeTools::codesign_runs(unsigned_app), 1u);

  // advance_clock moves the cache's clock forward without any real wait.
  ps::macos::testing::advance_clock(299s);
  EXPECT_EQ(labels(processes), expected);
  EXPECT_EQ(FakeTools::codesign_runs(kMeeting), 1u) << "a hit within 300 s";
  EXPECT_EQ(FakeTools::codesign_runs(unsigned_app), 1u) << "the absence is cached too";

  ps::macos::testing::advance_clock(1s);  // exactly 300 s after the checks
  EXPECT_EQ(labels(processes), expected);
  EXPECT_EQ(FakeTools::codesign_runs(kMeeting), 2u);
  EXPECT_EQ(FakeTools::codesign_runs(unsigned_app), 2u);

  // A path that stops appearing keeps its entry until it is evicted by age.
  ps::macos::testing::advance_clock(200s);
  EXPECT_EQ(labels({{unsigned_app, 2}}), Labels{std::nullopt});
  // The meeting entry was renewed at the 300 s mark and is only 200 s old now, so codesign does
  // not run again.
  EXPECT_EQ(labels(processes), expected);
  EXPECT_EQ(FakeTools::codesign_runs(kMeeting), 2u);
}

// Paths under the system prefixes below, bare names, relative paths and the empty comm get no
// label and no codesign run. This holds even though the fake codesign has a row for each of them.
TEST_F(ScannerTools, SkippedPathsAreNeverChecked) {
  const std::vector<ps::ProcInfo> processes = {
      {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", 1},
      {"/usr/libexec/logd", 2},
      {"/bin/zsh", 3},
      {"/sbin/launchd", 4},
      {"/Library/Apple/System/Library/CoreServices/XProtect.app/Contents/MacOS/XProtect", 5},
      {"zoom.us", 6},  // bare names
      {"Meeting", 7},
      {"", 8},
      {"./Meeting", 9},
  };
  for (const auto& p : processes) FakeTools::sign(p.comm, kZoomAuthority);
  // Labels(n) is n nullopts, one per process.
  EXPECT_EQ(labels(processes), Labels(processes.size()));
  EXPECT_EQ(FakeTools::codesign_calls(), "");
  // The prefixes compare case-sensitively.
  EXPECT_EQ(labels({{"/system/Meeting", 1}, {"/USR/Meeting", 2}}), Labels(2));
  EXPECT_EQ(FakeTools::codesign_calls(), "/system/Meeting\n/USR/Meeting\n");
}

// Each codesign run takes 0.5 s. The second caller starts only after the first one's run is
// logged, or after a 10 s cap. It still gets the label while the run count stays at 1, so it
// waited on the cache instead of running codesign itself.
TEST_F(ScannerTools, OneCallerAtATimeHoldsTheCache) {
  FakeTools::sign(kMeeting, kZoomAuthority);
  FakeTools::slow_codesign(true);  // each run takes 0.5 s
  const std::vector<ps::ProcInfo> processes = {{kMeeting, 1}};
  std::thread first([&] { (void)labels(processes); });
  // The second caller starts while the first one's codesign runs.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (FakeTools::codesign_runs(kMeeting) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  Labels second = labels(processes);
  first.join();
  EXPECT_EQ(second, Labels{"authority:zoom video communications"});
  EXPECT_EQ(FakeTools::codesign_runs(kMeeting), 1u) << "the second caller waited for the first";
}

// scan_once looks for a name match across the whole listing before falling back to authority
// labels. A later name match beats an earlier process's label, and codesign runs only when no name
// matches. The capture finding is the first capture tool in ps order.
TEST_F(ScannerTools, ScanPrefersANameMatchAnywhere) {
  FakeTools::sign(kMeeting, kZoomAuthority);
  const std::string head = "1 /sbin/launchd\n2 " + std::string(kMeeting) + "\n";
  struct Case {
    const char* name;
    std::string listing;
    ps::ScanReport report;
    size_t codesign_runs;
  };
  const std::vector<Case> cases = {
      {"a later name match wins over an earlier label",
       head + "3 " + kSlack + "\n4 " + kQuickTime + "\n",
       {"slack", "quicktime player", 0},
       0},
      {"the label when no name matches",
       head + "4 " + kQuickTime + "\n",
       {"authority:zoom video communications", "quicktime player", 0},
       1},
      {"nothing forbidden",
       "1 /sbin/launchd\n5 /Applications/Plain.app/Contents/MacOS/Plain\n",
       {std::nullopt, std::nullopt, 0},
       0},
      {"first capture tool in ps order",
       "6 /System/Library/CoreServices/screencaptureui.app/Contents/MacOS/screencaptureui\n4 " +
           std::string(kQuickTime) + "\n7 Discord\n8 Slack\n",
       {"discord", "screencaptureui", 0},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets files and cache, so codesign counts and cached labels from an earlier case
    // cannot leak in. The signature row must then be written again.
    FakeTools::reset();
    FakeTools::sign(kMeeting, kZoomAuthority);
    FakeTools::list(c.listing);
    auto report = ps::scan_once();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, c.report);
    EXPECT_EQ(FakeTools::codesign_runs(kMeeting), c.codesign_runs);
    EXPECT_EQ(FakeTools::kill_calls(), "");
  }
}

// list_forbidden reports every forbidden process in ps order, one entry per pid, so two pids with
// the same name give two entries. For each process, a name match takes precedence over its label,
// yet codesign still runs for every path that is checked.
TEST_F(ScannerTools, ListingHasBothKindsInPsOrder) {
  FakeTools::sign(kMeeting, kZoomAuthority);
  FakeTools::sign(kSlack, kZoomAuthority);  // the name match comes first
  FakeTools::list("10 " + std::string(kMeeting) + "\n11 " + kSlack +
                  "\n12 /sbin/launchd\n13 Discord\n14 discord\n");
  auto apps = ps::list_forbidden();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps, (std::vector<ps::ForbiddenApp>{{10, "authority:zoom video communications"},
                                                  {11, "slack"},
                                                  {13, "discord"},
                                                  {14, "discord"}}));
  // The authority check always runs here, name matches or not.
  EXPECT_EQ(FakeTools::codesign_calls(), std::string(kMeeting) + "\n" + kSlack + "\n");
  EXPECT_EQ(FakeTools::kill_calls(), "");

  FakeTools::list("12 /sbin/launchd\n");
  // No forbidden process gives an empty vector, not an error.
  EXPECT_EQ(ps::list_forbidden().value(), std::vector<ps::ForbiddenApp>{});
}

// The pids of the closing tests lie above every system's pid limit and below 2^31: no process can
// have them, even if a real kill were ever reached.
TEST_F(ScannerTools, ClosingEndsEachAppAndListsAgain) {
  // Kill is run with -9 for each forbidden pid, in ps order, and each outcome is logged. killed
  // and remaining come out sorted and deduplicated. A name appears in both when one of its pids
  // ended and another did not.
  FakeTools::sign(kMeeting, kZoomAuthority);
  FakeTools::list("900000020 Discord\n900000021 /sbin/launchd\n900000022 discord\n900000023 " +
                  std::string(kMeeting) + "\n900000024 " + kSlack + "\n900000025 Slack\n");
  FakeTools::fail_kill_for("900000022\n900000025\n");
  auto summary = ps::close_forbidden();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(FakeTools::kill_calls(),
            "-9 900000020\n-9 900000022\n-9 900000023\n-9 900000024\n-9 900000025\n");
  // One of the two discord processes ended, the second Slack did not.
  EXPECT_EQ(summary->killed,
            (std::vector<std::string>{"authority:zoom video communications", "discord", "slack"}));
  EXPECT_EQ(summary->remaining, (std::vector<std::string>{"discord", "slack"}));
  // Kill writes on the client's own standard error.
  EXPECT_EQ(log(),
            "[lockdown] app interdite fermée: discord (pid 900000020)\n"
            "kill: (900000022) - Operation not permitted\n"
            "[lockdown] échec fermeture discord (pid 900000022): kill(900000022) exit Some(1)\n"
            "[lockdown] app interdite fermée: authority:zoom video communications (pid 900000023)\n"
            "[lockdown] app interdite fermée: slack (pid 900000024)\n"
            "kill: (900000025) - Operation not permitted\n"
            "[lockdown] échec fermeture slack (pid 900000025): kill(900000025) exit Some(1)\n");
}

// What ps may print but no application can be: the kernel's pid 0 (kill -9 0 would signal the
// client's own process group), init, the client itself, pids at or above the limit and 2^32 - 1
// (-1 as a pid_t: every process). None is listed, and none reaches kill.
TEST_F(ScannerTools, ImpossiblePidsAreNeitherListedNorSignalled) {
  // The limit comes from the fake root and the own pid from getpid. Pid 2147483648 is above that
  // limit, so only pid 900000040 is listed and only it is killed. The scan after the close reports
  // nothing.
  const ps::macos::PidRange pids = ps::macos::listed_pids();
  EXPECT_EQ(pids.limit, 1000000000u);  // the fake root's
  EXPECT_EQ(pids.own, static_cast<uint32_t>(getpid()));
  const std::string zoom = " /Applications/zoom.us.app/Contents/MacOS/zoom.us\n";
  FakeTools::list("0" + zoom + "1 Discord\n" + std::to_string(getpid()) + zoom +
                  "1000000000 Slack\n4294967295 Telegram\n2147483648 zoom\n88 /usr/libexec/logd\n"
                  "900000040" +
                  zoom);
  EXPECT_EQ(ps::list_forbidden().value(), (std::vector<ps::ForbiddenApp>{{900000040, "zoom"}}));
  auto summary = ps::close_forbidden();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(FakeTools::kill_calls(), "-9 900000040\n");
  EXPECT_EQ(*summary, (ps::ClosedSummary{{"zoom"}, {}}));
  auto report = ps::scan_once();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, ps::ScanReport{});

  // A listing of nothing but such lines is an empty one.
  FakeTools::list("0 zoom\n1 zoom\n4294967295 zoom\n");
  EXPECT_EQ(ps::close_forbidden().error(), "ps: sortie vide");
  EXPECT_EQ(FakeTools::kill_calls(), "-9 900000040\n");
}

TEST_F(ScannerTools, ClosingFailures) {
  FakeTools::list("900000030 Discord\n900000031 Telegram\n");
  // Without ps, closing fails before any kill is attempted.
  sys::tool_root.set((FakeTools::dir() / "no-tools").string());
  EXPECT_EQ(ps::close_forbidden().error(), "ps: No such file or directory (os error 2)");

  // Kill missing: every termination fails, and the summary still comes.
  auto root = FakeTools::dir() / "root";
  // ps and proc are linked from the fake root, so listing works as before, while bin/kill is
  // absent. Each kill then fails with the OS error, logged per pid, and both names end up in
  // remaining.
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_symlink(scanner_test::kFakeRoot / "bin" / "ps", root / "bin" / "ps");
  std::filesystem::create_symlink(scanner_test::kFakeRoot / "proc", root / "proc");
  sys::tool_root.set(root.string());
  auto summary = ps::close_forbidden();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (ps::ClosedSummary{{}, {"discord", "telegram"}}));
  EXPECT_EQ(log(),
            "[lockdown] échec fermeture discord (pid 900000030): kill(900000030): No such file or "
            "directory "
            "(os error 2)\n"
            "[lockdown] échec fermeture telegram (pid 900000031): kill(900000031): No such file or "
            "directory "
            "(os error 2)\n");
}

}  // namespace
