// The crash marker, recovery at start and the panic hook.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commands/exam.h"
#include "lockdown/audio/audio.h"
#include "lockdown/crash_guard/crash_guard.h"
#include "lockdown/kiosk/kiosk.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "state/mode/mode.h"
#include "state/testing.h"
#include "support/test_util.h"
#include "sys/process.h"

namespace {

namespace fs = std::filesystem;
using lockdown::crash_guard::MarkerContent;
using state::mode::Mode;

// The support fake-root folder beside the test data, with its ".." segments resolved lexically.
// SetUp hands it to sys::tool_root, so each test starts from the same tool root.
const fs::path kFakeRoot =
    (fs::path(VX_TEST_DATA_DIR) / ".." / "support" / "fake-root").lexically_normal();
// These are the presentation options every test starts from. Options that read back as 0 mean
// recovery or the panic hook released the lockdown. Options still equal to this value mean nothing
// was restored.
constexpr uint64_t kExamOptions = lockdown::kiosk::EXAM_PRESENTATION_OPTIONS;
// This is 2^30 = 1073741824 bytes. It is used to grow marker files into sparse files far beyond
// the read bound without writing that data.
constexpr off_t kGiB = off_t{1} << 30;

// ---- Reading rules -------------------------------------------------------------------------

TEST(MarkerReading, Rules) {
  // Each case has the marker text and the expected content: an optional pid and a flag. The flag
  // stays true unless the first audio_initial line says exactly "muted".
  struct Case {
    const char* name;
    std::string text;
    MarkerContent want;
  };
  // The rules these cases pin down: the pid must be 0 to 4294967295, with at most one leading plus
  // sign and only ASCII digits. The first pid line decides, even when it is invalid, and keys are
  // case sensitive. Blanks around a line, Unicode ones included, and carriage returns are dropped.
  // For example, "pid=4294967296" is one past the uint32 maximum and yields no pid.
  const std::vector<Case> cases = {
      {"written form", "pid=4242\naudio_initial=unmuted\n", {4242, true}},
      {"muted", "pid=4242\naudio_initial=muted\n", {4242, false}},
      {"empty file", "", {std::nullopt, true}},
      {"plus sign", "pid=+17\n", {17, true}},
      {"leading zeros", "pid=0042\n", {42, true}},
      {"largest value", "pid=4294967295\n", {4294967295u, true}},
      {"too large", "pid=4294967296\n", {std::nullopt, true}},
      {"far too large", "pid=99999999999999999999999\n", {std::nullopt, true}},
      {"minus sign", "pid=-5\n", {std::nullopt, true}},
      {"lone plus", "pid=+\n", {std::nullopt, true}},
      {"two plus signs", "pid=++5\n", {std::nullopt, true}},
      {"nothing after =", "pid=\n", {std::nullopt, true}},
      {"space after =", "pid= 5\n", {std::nullopt, true}},
      {"trailing words", "pid=5 six\n", {std::nullopt, true}},
      {"other character", "pid=5x\n", {std::nullopt, true}},
      {"key in capitals", "PID=5\naudio_initial=muted\n", {std::nullopt, false}},
      {"first pid line counts, even invalid", "pid=x\npid=5\n", {std::nullopt, true}},
      {"first pid line counts", "pid=5\npid=6\n", {5, true}},
      {"surrounding blanks", "  \tpid=5 \t\n audio_initial=muted  \n", {5, false}},
      {"unicode blanks", "\u00a0pid=5\u3000\n", {5, true}},
      {"carriage returns", "pid=5\r\naudio_initial=muted\r\n", {5, false}},
      {"no final line feed", "audio_initial=muted\npid=5", {5, false}},
      {"reversed order", "audio_initial=muted\npid=5\n", {5, false}},
      {"unknown audio", "pid=5\naudio_initial=unknown\n", {5, true}},
      {"audio in capitals", "pid=5\naudio_initial=MUTED\n", {5, true}},
      {"first audio line counts",
       "audio_initial=unmuted\naudio_initial=muted\n",
       {std::nullopt, true}},
      {"other lines ignored", "# note\nx=1\npid=9\n\naudio_initial=muted\n", {9, false}},
  };
  // EXPECT rather than ASSERT lets every case run, and the trace names the failing one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lockdown::crash_guard::parse_marker(c.text), c.want);
  }
}

// ---- Liveness --------------------------------------------------------------------------------

int g_probe_errno = 0;
// Every pid the decision asks about, in order. The tests use it to see whether the probe was
// consulted and with which value.
std::vector<pid_t> g_probed;
// The probe handed to names_other_instance. It records the pid and answers with g_probe_errno,
// where 0 means the process exists.
int fake_probe(pid_t pid) {
  g_probed.push_back(pid);
  return g_probe_errno;
}

// The probe is asked only when the pid is present, nonzero, not ours and fits a signed pid_t (at
// most 2147483647). The pid then names another instance only if the probe answers 0 or EPERM. For
// example, 2147483648 would be negative as a pid_t, so nothing is probed and the answer is false.
TEST(Liveness, OtherInstanceDecision) {
  // A fixed own pid keeps the "our own pid" case independent of the real process.
  constexpr pid_t self = 1000;
  struct Case {
    const char* name;
    std::optional<uint32_t> pid;
    int probe_errno;
    bool asks;
    bool other;
  };
  const std::vector<Case> cases = {
      {"alive", 4242, 0, true, true},
      {"another user's process", 4242, EPERM, true, true},
      {"gone", 4242, ESRCH, true, false},
      {"other error", 4242, EINVAL, true, false},
      {"no pid", std::nullopt, 0, false, false},
      {"zero", 0u, 0, false, false},
      {"our own pid", uint32_t{self}, 0, false, false},
      {"largest signed", 2147483647u, 0, true, true},
      {"negative as signed", 2147483648u, 0, false, false},
      {"all ones", 4294967295u, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The globals are shared across cases, so each case clears them first.
    g_probed.clear();
    g_probe_errno = c.probe_errno;
    EXPECT_EQ(lockdown::crash_guard::names_other_instance(c.pid, self, fake_probe), c.other);
    // A case that asks must call the probe exactly once. A case that does not ask must not call it
    // at all.
    EXPECT_EQ(g_probed.size(), c.asks ? 1u : 0u);
    // This guard avoids indexing an empty vector when the size check has already failed.
    if (c.asks && !g_probed.empty()) {
      // The probe must receive the same pid, converted to pid_t.
      EXPECT_EQ(g_probed[0], static_cast<pid_t>(*c.pid));
    }
  }
}

// Probing our own pid returns 0 and the test keeps running, which shows the probe delivers no
// signal. A reaped child's pid gives ESRCH.
TEST(Liveness, ProbeSendsNoSignal) {
  EXPECT_EQ(lockdown::crash_guard::probe_with_kill(getpid()), 0);  // and we are still here
  // The child exits at once. Reaping it with waitpid matters, because a zombie still exists for
  // kill and would answer 0.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(lockdown::crash_guard::probe_with_kill(child), ESRCH);
}

// ---- Marker file ---------------------------------------------------------------------------

class MarkerTest : public ::testing::Test {
 protected:
  // Each test gets a private temporary folder. TMPDIR points there, so marker_path lands inside
  // it. VX_FAKE_AUDIO_STATE names a file where "true\n" means muted and "false\n" means unmuted.
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vx-guard-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TEST_TMPDIR", "/tmp", 1);
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("VX_FAKE_AUDIO_STATE", (dir_ / "muted").c_str(), 1);
    sys::tool_root.set(kFakeRoot.string());
    // Audio starts muted. A "false\n" read back later shows that someone unmuted it.
    std::ofstream(dir_ / "muted") << "true\n";
    state::testing::reset();
    lockdown::audio::forget_initial();
    platform::testing::reset();
    // Each test begins as if the exam lockdown were in force.
    platform::set_presentation_options(kExamOptions);
    ::testing::internal::CaptureStderr();
  }
  // Ends the stderr capture and discards what is left, then deletes the folder with any markers,
  // FIFOs or links in it.
  void TearDown() override {
    state::testing::reset();
    (void)::testing::internal::GetCapturedStderr();
    fs::remove_all(dir_);
  }
  // Each call yields only the stderr written since the previous call. That is why the tests can
  // check successive log lines one at a time.
  std::string log() { return testsupport::take_captured_stderr(); }
  // This is the name marker_path gives the marker when TMPDIR is the test folder.
  fs::path marker() const { return dir_ / "corvane-lockdown-exam.marker"; }
  // Returns the current contents of the audio state file.
  std::string audio_state() const { return testsupport::read_file(dir_ / "muted"); }

  // Names the four variables that SetUp and the tests overwrite or unset.
  testsupport::SavedEnvironment env_{"TEST_TMPDIR", "TMPDIR", "XDG_RUNTIME_DIR",
                                     "VX_FAKE_AUDIO_STATE"};
  fs::path dir_;
};

// TMPDIR wins when it is non-empty. Otherwise XDG_RUNTIME_DIR is used when it is non-empty, and
// otherwise /tmp. A trailing slash is dropped, so an empty TMPDIR with "/run/user/7/" gives
// "/run/user/7/corvane-lockdown-exam.marker".
TEST_F(MarkerTest, PathFollowsTmpdirThenTheRuntimeFolder) {
  struct Case {
    std::optional<std::string> tmpdir, runtime_dir;  // nothing: unset
    std::string path;
  };
  const std::string name = "/corvane-lockdown-exam.marker";
  const std::vector<Case> cases = {
      {dir_.string(), "/run/user/7", marker().string()},
      {dir_.string() + "/", std::nullopt, marker().string()},
      {std::nullopt, "/run/user/7", "/run/user/7" + name},
      {"", "/run/user/7/", "/run/user/7" + name},
      {std::nullopt, "", "/tmp" + name},
      {std::nullopt, std::nullopt, "/tmp" + name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)") + " " + c.runtime_dir.value_or("(unset)"));
    // A value present is set, and a missing one unsets the variable. This way an empty string and
    // an unset variable are tested separately.
    auto put = [](const char* variable, const std::optional<std::string>& value) {
      if (value)
        setenv(variable, value->c_str(), 1);
      else
        unsetenv(variable);
    };
    put("TMPDIR", c.tmpdir);
    put("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(lockdown::crash_guard::marker_path(), c.path);
  }
}

// arm writes the pid and the initial audio state. NotCaptured and Unreadable both become
// "unknown", which parse_marker reads as not muted, so a later recovery unmutes.
TEST_F(MarkerTest, ArmWritesPidAndAudioState) {
  const std::string pid = std::to_string(getpid());
  using lockdown::audio::Initial;
  const std::pair<Initial, const char*> labels[] = {{Initial::NotCaptured, "unknown"},
                                                    {Initial::Unmuted, "unmuted"},
                                                    {Initial::Muted, "muted"},
                                                    {Initial::Unreadable, "unknown"}};
  for (auto [initial, label] : labels) {
    lockdown::audio::testing::set_initial(initial);
    // Each arm overwrites the marker left by the previous one.
    lockdown::crash_guard::arm();  // replaces the previous marker
    EXPECT_EQ(testsupport::read_file(marker()), "pid=" + pid + "\naudio_initial=" + label + "\n");
  }
  // The umask can only be read by setting it, so it is set to 0 and then put back.
  mode_t mask = umask(0);
  umask(mask);
  // The marker is created with mode 0666 filtered by the umask. With a umask of 022, that gives
  // 0644.
  EXPECT_EQ(fs::status(marker()).permissions(), fs::perms(0666 & ~mask));
  EXPECT_EQ(log(), "");
  lockdown::crash_guard::disarm();
  EXPECT_FALSE(fs::exists(marker()));
  // A second disarm on a missing marker must log nothing.
  lockdown::crash_guard::disarm();  // absent: silent
  EXPECT_EQ(log(), "");
}

// arm refuses to write through a symbolic link and leaves it in place. recover_at_boot deletes the
// link itself without following it and restores nothing. disarm also removes only the link, never
// its target.
TEST_F(MarkerTest, SymbolicLinkAtThePath) {
  std::ofstream(dir_ / "target") << "keep";
  fs::create_symlink(dir_ / "target", marker());

  lockdown::crash_guard::arm();
  EXPECT_EQ(log(), "[crash_guard] marqueur non écrit: le marqueur est un lien symbolique\n");
  EXPECT_TRUE(fs::is_symlink(marker()));

  lockdown::crash_guard::recover_at_boot(commands::release_after_crash);
  EXPECT_EQ(log(), "[crash_guard] marqueur refusé: lien symbolique\n");
  // symlink_status looks at the link itself, whereas exists would follow it to the target that is
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
  EXPECT_EQ(platform::presentation_options(), kExamOptions);  // nothing restored
  EXPECT_EQ(audio_state(), "true\n");
  EXPECT_EQ(testsupport::read_file(dir_ / "target"), "keep");

  // The link is planted again so that disarm faces it too.
  fs::create_symlink(dir_ / "target", marker());
  lockdown::crash_guard::disarm();
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
  EXPECT_EQ(testsupport::read_file(dir_ / "target"), "keep");
}

TEST_F(MarkerTest, ArmFailureIsLogged) {
  fs::create_directory(marker());
  std::ofstream(marker() / "inside") << "";
  lockdown::crash_guard::arm();
  // The logged reason carries the operating system's error text and number for writing to a
  // folder.
  EXPECT_EQ(log(), "[crash_guard] marqueur non écrit: Is a directory (os error 21)\n");
}

// `text` followed by blank lines up to MARKER_BOUND bytes in all, plus `extra`.
std::string padded(std::string text, size_t extra = 0) {
  // Fills with line feeds up to MARKER_BOUND + extra bytes in all. With an extra of 1, the file is
  // one byte over the bound.
  text.resize(lockdown::crash_guard::MARKER_BOUND + extra, '\n');
  return text;
}

// When a readable marker does not name a live other instance, recovery resets the options to 0 and
// removes the marker. It also unmutes unless the marker says audio_initial=muted. A live other
// process, here our parent, leaves everything in place. Bytes that are not UTF-8 are dropped
// silently, and a marker exactly at the bound is still read.
TEST_F(MarkerTest, RecoveryAtStart) {
  // Once this child is reaped, its pid names no process, which makes a reliably dead pid.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string restoring =
      "[crash_guard] examen précédent interrompu — restauration de l'état système\n";
  const std::string other =
      "[crash_guard] une autre instance est en examen — marqueur laissé en place\n";
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // nothing: no file
    bool restored;
    bool unmuted;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, false, false, ""},
      {"empty marker", "", true, true, restoring},
      {"process gone", "pid=" + std::to_string(gone) + "\naudio_initial=unmuted\n", true, true,
       restoring},
      {"process gone, muted before", "pid=" + std::to_string(gone) + "\naudio_initial=muted\n",
       true, false, restoring},
      {"our own pid", "pid=" + std::to_string(getpid()) + "\n", true, true, restoring},
      {"all ones", "pid=4294967295\n", true, true, restoring},
      {"live other process", "pid=" + std::to_string(getppid()) + "\n", false, false, other},
      {"not UTF-8", "pid=1\n\xff\xfe\n", false, false, ""},
      {"as large as the bound", padded("pid=" + std::to_string(gone) + "\n"), true, true,
       restoring},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the exam options, muted audio and no marker. The marker is then
    // written in binary so its bytes, such as \xff\xfe, reach the file unchanged.
    platform::set_presentation_options(kExamOptions);
    std::ofstream(dir_ / "muted") << "true\n";
    fs::remove(marker());
    if (c.marker) std::ofstream(marker(), std::ios::binary) << *c.marker;

    lockdown::crash_guard::recover_at_boot(commands::release_after_crash);
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(platform::presentation_options(), c.restored ? 0u : kExamOptions);
    EXPECT_EQ(audio_state(), c.unmuted ? "false\n" : "true\n");
    // The marker survives only when it existed and nothing was restored.
    EXPECT_EQ(fs::exists(marker()), c.marker && !c.restored);
  }
}

// Runs recover_at_boot in a child process, as start-up does, as `uid` when given (the test runs
// as root), and waits at most `limit` for it: the child's exit status, 0 when it left the
// presentation options alone; nothing when it was still running at the limit (it is then killed).
std::optional<int> recover_in_child(std::optional<uid_t> uid, std::chrono::milliseconds limit) {
  // Flushing first keeps buffered stderr from being printed by both parent and child.
  std::fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    // setgid must come before setuid, because after dropping the uid the process can no longer
    // change its group. Exit code 3 means the switch failed.
    if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(3);
    lockdown::crash_guard::recover_at_boot(commands::release_after_crash);
    // Exit 0 means the options were left as they were, and 1 means they were reset.
    _exit(platform::presentation_options() == kExamOptions ? 0 : 1);
  }
  // Code 4 reports that fork failed.
  if (child < 0) return 4;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls every 5 ms instead of blocking, so a child stuck in recovery, for example opening a FIFO
  // that has no writer, is noticed.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The child is killed and then reaped, so it neither keeps running nor stays a zombie.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A death by signal becomes 128 + the signal number, as shells report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What another user, or a user of the shared /tmp, can leave at the marker path: start-up reads
// none of it, blocks on none of it, restores nothing and leaves it where it is.
TEST_F(MarkerTest, ForeignMarkersAreLeftAndStartUpGoesOn) {
  // This uid and gid own the planted file, and the folder too in the unreadable case, when the
  // test runs as root.
  constexpr uid_t kOther = 65534;
  const bool root = geteuid() == 0;
  // If start-up read this, the pid would name no live process and recovery would run.
  const std::string gone = "pid=999999999\naudio_initial=unmuted\n";  // would be repaired
  auto plant_file = [&](const std::string& text) {
    std::ofstream(marker(), std::ios::binary) << text;
  };
  // ftruncate grows the file after the text, leaving a hole. The size reaches kGiB without writing
  // that data.
  auto plant_sparse = [&](const std::string& text, off_t size) {
    plant_file(text);
    int fd = open(marker().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool needs_root;
    std::optional<uid_t> run_as;
    std::string log;
  };
  // A FIFO and a folder are not regular files, and bound + 1 bytes and the sparse file are too
  // large. A file owned by someone else is refused by owner. An unreadable file is left in place
  // without a log line.
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(marker().c_str(), 0600), 0); }, false, std::nullopt,
       "[crash_guard] marqueur étranger laissé en place: pas un fichier ordinaire\n"},
      {"one byte past the bound", [&] { plant_file(padded(gone, 1)); }, false, std::nullopt,
       "[crash_guard] marqueur étranger laissé en place: plus de 4096 octets\n"},
      {"a sparse file of 1 GiB", [&] { plant_sparse(gone, kGiB); }, false, std::nullopt,
       "[crash_guard] marqueur étranger laissé en place: plus de 4096 octets\n"},
      {"folder", [&] { fs::create_directory(marker()); }, false, std::nullopt,
       "[crash_guard] marqueur étranger laissé en place: pas un fichier ordinaire\n"},
      {"another user's file",
       [&] {
         plant_file(gone);
         ASSERT_EQ(chown(marker().c_str(), kOther, kOther), 0);
       },
       true, std::nullopt,
       "[crash_guard] marqueur étranger laissé en place: propriétaire uid 65534\n"},
      // Root reads any file, so the child drops to the owner of a file it may not read.
      {"unreadable file",
       [&] {
         // A file with mode 0 cannot be read by its owner. As root, both the folder and the file
         // go to kOther and the child runs as kOther, so ownership matches but the read still
         // fails.
         plant_file(gone);
         chmod(marker().c_str(), 0);
         if (root) {
           ASSERT_EQ(chown(dir_.c_str(), kOther, kOther), 0);
           ASSERT_EQ(chown(marker().c_str(), kOther, kOther), 0);
         }
       },
       false, root ? std::optional<uid_t>(kOther) : std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chown in this case needs root, so it is skipped otherwise.
    if (c.needs_root && !root) continue;  // chown to another user needs root
    // remove_all also clears a folder left by the previous case.
    fs::remove_all(marker());
    c.plant();
    // The file type is recorded now so the test can check afterwards that the same kind of entry
    // is still there.
    const auto type = fs::symlink_status(marker()).type();
    std::ofstream(dir_ / "muted") << "true\n";

    auto status = recover_in_child(c.run_as, std::chrono::seconds(1));
    EXPECT_TRUE(status) << "start-up still blocked after 1 s";
    EXPECT_EQ(status.value_or(0), 0) << "presentation options reset (1) or child failed";
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(fs::symlink_status(marker()).type(), type) << "the marker was not left in place";
    EXPECT_EQ(audio_state(), "true\n");
    // Gives the folder back to root after the unreadable case changed its owner.
    if (root) chown(dir_.c_str(), 0, 0);
  }
}

// The bytes this process has read so far, by read calls of every kind (the kernel's count).
uint64_t bytes_read() {
  // On Linux, rchar in /proc/self/io counts the bytes passed to read-like system calls, whether or
  // not they came from storage.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  // Scans the key and value pairs until it finds rchar.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  // Returns 0 when the count is missing, which the caller detects as an idle cost of 0.
  return 0;
}

// A sparse marker of 1 GiB that would be repaired if it were read: start-up reads no more than
// the bound of it. Counted in a child of one thread, where nothing else reads.
TEST_F(MarkerTest, ALargeMarkerIsNotReadPastTheBound) {
  std::ofstream(marker(), std::ios::binary) << "pid=999999999\naudio_initial=unmuted\n";
  // truncate makes the file sparse at 1 GiB, so it is large without filling the disk.
  ASSERT_EQ(truncate(marker().c_str(), kGiB), 0);
  const fs::path counts = dir_ / "counts";
  std::fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    // Reading /proc/self/io itself adds to rchar. One read is measured first so its cost can be
    // allowed for.
    uint64_t start = bytes_read();
    uint64_t idle = bytes_read() - start;  // what reading the count itself costs
    start = bytes_read();
    lockdown::crash_guard::recover_at_boot(commands::release_after_crash);
    uint64_t recovery = bytes_read() - start;
    std::ofstream(counts) << idle << " " << recovery << "\n";
    _exit(platform::presentation_options() == kExamOptions ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "something was restored";
  uint64_t idle = 0, recovery = 0;
  std::istringstream(testsupport::read_file(counts)) >> idle >> recovery;
  EXPECT_GT(idle, 0u) << "no count read";
  // The allowance is one count read plus MARKER_BOUND bytes and one more byte. That one extra byte
  // is the most needed to tell that the file goes on past the bound.
  EXPECT_LE(recovery, idle + lockdown::crash_guard::MARKER_BOUND + 1);
  EXPECT_EQ(log(), "[crash_guard] marqueur étranger laissé en place: plus de 4096 octets\n");
  // The marker must keep its full size, which shows recovery neither truncated nor replaced it.
  EXPECT_EQ(fs::file_size(marker()), static_cast<uintmax_t>(kGiB));
  EXPECT_EQ(audio_state(), "true\n");
}

// ---- Panic hook ----------------------------------------------------------------------------

struct Seen {
  // These fields hold what the earlier hook was given and the options and audio file as they stood
  // when it ran.
  std::string message, thread;
  uint64_t options;
  std::string audio;
};

// The hook installed in SetUp runs after the earlier one is set, so crash_guard's hook has a
// previous hook to call.
class PanicHookTest : public MarkerTest {
 protected:
  void SetUp() override {
    MarkerTest::SetUp();
    seen_.clear();
    // The hook in place before ours records what it saw and the system state at that moment.
    runtime::set_panic_hook([this](const runtime::PanicInfo& info) {
      // Captures the system state at the moment this hook runs. This shows whether the release ran
      // before it.
      seen_.push_back({info.message, info.thread, platform::presentation_options(), audio_state()});
    });
    lockdown::crash_guard::install_panic_hook(commands::release_after_panic);
  }
  void TearDown() override {
    // Clearing the hook and the thread name keeps later tests free of this fixture's setup.
    runtime::set_panic_hook(nullptr);
    runtime::set_thread_name("");
    MarkerTest::TearDown();
  }
  std::vector<Seen> seen_;
};

// On the thread named "main" in Exam mode, the release resets the options to 0 and unmutes before
// the earlier hook runs. The mode stays Exam.
TEST_F(PanicHookTest, MainThreadDuringExamReleasesBeforeThePreviousHook) {
  runtime::set_thread_name("main");
  state::testing::set_mode(Mode::Exam);
  lockdown::audio::testing::set_initial(lockdown::audio::Initial::Unmuted);
  ASSERT_TRUE(lockdown::audio::watch_during_exam());

  // runtime::panic goes through the hooks and then throws runtime::Panic.
  EXPECT_THROW(runtime::panic("boom"), runtime::Panic);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].message, "boom");
  EXPECT_EQ(seen_[0].thread, "main");
  EXPECT_EQ(seen_[0].options, 0u);
  EXPECT_EQ(seen_[0].audio, "false\n");
  EXPECT_EQ(state::mode::current(), Mode::Exam);  // the hook changes nothing else
}

// On any other thread name, or in any mode other than Exam, only the earlier hook runs, and it
// sees the exam options and muted audio unchanged.
TEST_F(PanicHookTest, OtherThreadsAndOtherModesOnlyReachThePreviousHook) {
  struct Case {
    const char* thread;
    Mode mode;
  };
  for (auto c :
       {Case{"audio-mute", Mode::Exam}, Case{"", Mode::Exam},
        Case{"main", state::mode::Mode::Setup}, Case{"main", state::mode::Mode::PostExam}}) {
    SCOPED_TRACE(std::string(c.thread) + " " + std::to_string(state::mode::wire_value(c.mode)));
    seen_.clear();
    state::testing::set_mode(c.mode);
    lockdown::audio::testing::set_initial(lockdown::audio::Initial::Unmuted);
    // The thread name must be set on the thread that panics. Joining it before the checks ensures
    // seen_ has been written.
    std::thread worker([&] {
      runtime::set_thread_name(c.thread);
      (void)runtime::absorb_panic(std::make_exception_ptr(std::runtime_error("bad")));
    });
    worker.join();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].message, "bad");
    EXPECT_EQ(seen_[0].options, kExamOptions);
    EXPECT_EQ(seen_[0].audio, "true\n");
  }
}

// An exception escaping a thread passes through both hooks and then reaches std::terminate. The
// pattern expects the earlier hook's line before the terminate message.
TEST(PanicHookDeath, UncaughtExceptionOnAThreadGoesThroughTheHookThenTerminate) {
  // This death test style re-runs the test binary for the dying child, which suits a statement
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        runtime::set_panic_hook([](const runtime::PanicInfo& info) {
          std::fprintf(stderr, "previous hook: %s on '%s'\n", info.message.c_str(),
                       info.thread.c_str());
        });
        lockdown::crash_guard::install_panic_hook(commands::release_after_panic);
        std::thread([] {
          // The thread is named before it throws, so the earlier hook can print that name.
          runtime::set_thread_name("worker");
          throw std::runtime_error("escaped");
        }).join();
      },
      "previous hook: escaped on 'worker'(.|\n)*terminate called after throwing");
}

}  // namespace
