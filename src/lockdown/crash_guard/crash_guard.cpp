/*
 * Writes a small marker file in the user's temporary folder while an exam runs, so that the next
 * start-up can restore the system after a crash, and chains a panic hook and terminate handler
 * that release the exam when the main thread fails during one. arm writes our pid and the initial
 * audio state, and disarm removes the marker. recover_at_boot refuses links and foreign files,
 * leaves a marker naming another live instance, and otherwise hands the marker's unmute flag to
 * the release. The path is recomputed from the environment at each call, so every step must see
 * the same TMPDIR.
 */
#include "lockdown/crash_guard/crash_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <expected>
#include <typeinfo>

#include "base/log.h"
#include "lockdown/audio/audio.h"
#include "runtime/runtime.h"
#include "state/mode/mode.h"
#include "sys/process.h"
#include "sys/text.h"

namespace lockdown::crash_guard {
namespace {

// TMPDIR, else the per-user private folder (Darwin's per-user temporary folder; elsewhere the
// user's runtime folder), else /tmp.
std::string temp_folder() {
  // A TMPDIR that is set but empty falls through to the next choice.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) return tmpdir;
#ifdef _CS_DARWIN_USER_TEMP_DIR
  char buf[1024];
  size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  // confstr returns the size needed including the terminating null: 0 means no value and a size
  // above the buffer means truncation, so both fall to /tmp; n - 1 drops the null.
  if (n > 0 && n <= sizeof buf) return std::string(buf, n - 1);
#else
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir)
    return runtime_dir;
#endif
  return "/tmp";
}

// Refuses a link at the path, removes any earlier file, then creates with O_EXCL so that the open
// fails rather than reuse anything placed there after the unlink.
std::expected<void, std::string> write_marker(const std::string& path, const std::string& text) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(std::string("le marqueur est un lien symbolique"));
  // ENOENT only means there was no earlier marker.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(runtime::os_error(errno));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(runtime::os_error(errno));
  size_t written = 0;
  // Short writes continue from where they stopped, and EINTR retries the same write.
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return std::unexpected(runtime::os_error(e));
    }
    written += static_cast<size_t>(n);
  }
  // A failing close is reported as a failed write too.
  if (close(fd) != 0) return std::unexpected(runtime::os_error(errno));
  return {};
}

// What the marker path holds, read without blocking, without following a link and at most
// MARKER_BOUND + 1 bytes of it.
struct MarkerFile {
  std::optional<std::string> text;  // the bytes of a regular file of ours
  std::string foreign;              // why what is there is not ours to read; empty when it is
};

std::string too_large() { return "plus de " + std::to_string(MARKER_BOUND) + " octets"; }

MarkerFile read_marker(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from stalling start-up and O_NOFOLLOW makes a link fail to open; every
  // failure to open, stat or read returns neither text nor reason, which start-up takes as no
  // marker.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  MarkerFile found;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return {};
  }
  // Checks run in this order and the first reason found is the one reported.
  if (!S_ISREG(st.st_mode)) {
    found.foreign = "pas un fichier ordinaire";
  } else if (st.st_uid != geteuid()) {
    found.foreign = "propriétaire uid " + std::to_string(st.st_uid);
  } else if (st.st_size > static_cast<off_t>(MARKER_BOUND)) {
    found.foreign = too_large();
  }
  if (!found.foreign.empty()) {
    close(fd);
    return found;
  }
  // One byte past the bound tells a file that grew since fstat.
  std::string text(MARKER_BOUND + 1, '\0');
  size_t size = 0;
  while (size < text.size()) {
    ssize_t n = read(fd, text.data() + size, text.size() - size);
    if (n > 0) {
      size += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      close(fd);
      return {};
    }
  }
  close(fd);
  // A file of 4096 bytes at fstat that grew to 5000 yields 4097 bytes read here and is reported
  // too large.
  if (size > MARKER_BOUND) {
    found.foreign = too_large();
    return found;
  }
  text.resize(size);
  found.text = std::move(text);
  return found;
}

// ---- Panic hook ---------------------------------------------------------------------------

bool main_thread_in_exam() {
  // Only a panic of the thread named "main" while the mode is Exam triggers the release.
  return runtime::thread_name() == "main" && state::mode::current() == state::mode::Mode::Exam;
}

// Stays null until install_panic_hook sees a handler other than on_terminate.
std::terminate_handler g_previous_terminate = nullptr;

// An exception escaping a thread that nothing catches: report it as a panic of that thread,
// then hand over to the terminate handler that was in place before.
[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  bool reported = false;
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const runtime::Panic&) {
      reported = true;  // runtime::panic ran the hook before throwing
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  // A runtime::Panic already ran the hook, so reporting again would release twice.
  if (!reported) runtime::run_panic_hook({message, runtime::thread_name()});
  if (g_previous_terminate) g_previous_terminate();
  // Reached if the earlier handler returns or none was recorded, so the function never returns.
  std::abort();
}

}  // namespace

std::string marker_path() {
  std::string folder = temp_folder();
  // The slash is added only when missing, so "/tmp" and "/tmp/" both give "/tmp/" followed by
  // MARKER_NAME.
  if (!folder.ends_with('/')) folder += '/';
  return folder + std::string(MARKER_NAME);
}

std::string_view audio_label(audio::Initial initial) {
  switch (initial) {
    case audio::Initial::Unmuted:
      return "unmuted";
    case audio::Initial::Muted:
      return "muted";
    // Any other value, including one outside the enumeration, gives "unknown".
    default:
      return "unknown";
  }
}

// For pid 4242 and Muted this gives "pid=4242\naudio_initial=muted\n".
std::string marker_text(uint32_t pid, audio::Initial initial) {
  return "pid=" + std::to_string(pid) + "\naudio_initial=" + std::string(audio_label(initial)) +
         "\n";
}

// Only the first line of each kind counts, even when its value is unreadable; later duplicates and
// unknown lines are skipped, and a missing audio line leaves unmute true.
MarkerContent parse_marker(std::string_view text) {
  MarkerContent content;
  bool pid_seen = false, audio_seen = false;
  while (!text.empty()) {
    std::string_view line = sys::trim_white_space(sys::next_line(text));
    if (!pid_seen && line.starts_with("pid=")) {
      pid_seen = true;
      content.pid = sys::parse_u32(line.substr(4));
    } else if (!audio_seen && line.starts_with("audio_initial=")) {
      audio_seen = true;
      // Skips the 14 characters of "audio_initial="; "unknown" or "unmuted" keeps unmute true.
      content.unmute = line.substr(14) != "muted";
    }
  }
  return content;
}

int probe_with_kill(pid_t pid) { return kill(pid, 0) == 0 ? 0 : errno; }

bool names_other_instance(std::optional<uint32_t> pid, pid_t self, LivenessProbe probe) {
  if (!pid) return false;
  // A value above 2147483647 wraps to a negative number and is rejected below, e.g. 4294967295
  // becomes -1.
  auto signed_pid = static_cast<int32_t>(*pid);
  if (signed_pid <= 0 || signed_pid == self) return false;
  int err = probe(signed_pid);
  // EPERM means the process exists but belongs to another user, so it still counts; ESRCH means it
  // is gone.
  return err == 0 || err == EPERM;
}

void arm() {
  std::string path = marker_path();
  std::string text = marker_text(static_cast<uint32_t>(getpid()), audio::initial());
  // A failed write is only logged: the exam goes on with no marker, so a crash during it is not
  // recovered.
  auto written = write_marker(path, text);
  if (!written) base::log_line("[crash_guard] marqueur non écrit: " + written.error());
}

void disarm() { (void)unlink(marker_path().c_str()); }

void recover_at_boot(ReleaseAfterCrash release) {
  std::string path = marker_path();
  struct stat st;
  // Unlinking removes the link itself, not its target, and nothing is released.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    base::log_line("[crash_guard] marqueur refusé: lien symbolique");
    (void)unlink(path.c_str());
    return;
  }
  MarkerFile file = read_marker(path);
  if (!file.foreign.empty()) {
    // A FIFO, a folder or another user's file: not our marker; start-up goes on without it.
    base::log_line("[crash_guard] marqueur étranger laissé en place: " + file.foreign);
    return;
  }
  // An absent, unreadable or non-UTF-8 marker releases nothing and stays in place.
  if (!file.text || !sys::is_valid_utf8(*file.text)) return;
  MarkerContent marker = parse_marker(*file.text);
  // A marker naming our own pid, for example after pid reuse, is treated as an interrupted exam.
  if (names_other_instance(marker.pid, getpid(), probe_with_kill)) {
    base::log_line("[crash_guard] une autre instance est en examen — marqueur laissé en place");
    return;
  }
  base::log_line("[crash_guard] examen précédent interrompu — restauration de l'état système");
  release(marker.unmute);
}

void install_panic_hook(ReleaseAfterPanic release) {
  // The current hook is taken out and called after release, so earlier hooks still run.
  runtime::PanicHook previous = runtime::take_panic_hook();
  runtime::set_panic_hook(
      [release, previous = std::move(previous)](const runtime::PanicInfo& info) {
        if (main_thread_in_exam()) release();
        previous(info);
      });
  std::terminate_handler before = std::set_terminate(on_terminate);
  // Installing twice would otherwise record on_terminate as its own predecessor and loop.
  if (before != on_terminate) g_previous_terminate = before;
}

}  // namespace lockdown::crash_guard
