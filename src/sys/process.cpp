/*
 * Runs a system tool by absolute path through posix_spawn, with no shell. run_tool wires stdin to
 * /dev/null and stdout and stderr to two close-on-exec pipes, drains both with poll until end of
 * file, the deadline or the output bound, then waits for the exit in a backing-off WNOHANG loop
 * that sends SIGKILL at the deadline. One deadline, taken from tool_bound before spawning, covers
 * reading and waiting together. Captured bytes become UTF-8 with U+FFFD for bad sequences.
 * tool_text and run_tool_sharing_streams reuse the same spawn and wait.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/log.h"
#include "base/settings.h"
#include "runtime/runtime.h"
#include "sys/text.h"

extern char** environ;

namespace sys {
namespace {

using Clock = std::chrono::steady_clock;

// Without test seams the root is empty, so tool_path leaves paths unchanged; with them an unset or
// empty VX_TEST_TOOL_ROOT falls back to settings::TOOL_ROOT.
std::string built_in_tool_root() {
#if VX_TEST_SEAMS
  const char* from_env = std::getenv("VX_TEST_TOOL_ROOT");
  return from_env && *from_env ? std::string(from_env) : std::string(settings::TOOL_ROOT);
#else
  return {};
#endif
}

// Starts the tool with the given stream set-up (none: the client's own streams); the system
// error number on failure, 0 on success.
int spawn(std::string path, const std::vector<std::string>& args,
          const posix_spawn_file_actions_t* actions, pid_t& pid) {
  // posix_spawn needs a null-terminated array of non-const char*, so the path and arguments are
  // copies this function owns, alive until posix_spawn returns; argv[0] is the prefixed path.
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns the error number instead of setting errno, so callers hand rc, not errno,
  // to os_error.
  return posix_spawn(&pid, path.c_str(), actions, nullptr, argv.data(), environ);
}

// "10 s", or "250 ms" for a bound that is not whole seconds.
std::string bound_text(std::chrono::milliseconds bound) {
  // Example: 10000 ms gives "10 s"; 1500 ms gives "1500 ms".
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// Milliseconds left until `deadline` for poll(), rounded up; 0 once it has passed.
int poll_timeout(Clock::time_point deadline) {
  // Rounding up turns 0.3 ms left into 1, so poll still waits; a passed deadline gives a negative
  // count, clamped to 0, and the 60000 cap keeps the value within int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
}

// Reads both streams into `sinks` until both are closed, `deadline` passes or one would hold more
// than OUTPUT_BOUND bytes (false then); closes them.
bool read_streams(std::array<int, 2> read_ends, std::array<std::string*, 2> sinks,
                  Clock::time_point deadline) {
  std::array<pollfd, 2> fds{pollfd{read_ends[0], POLLIN, 0}, pollfd{read_ends[1], POLLIN, 0}};
  int open_count = 2;
  bool within = true;
  char buf[65536];
  while (open_count > 0 && within) {
    int timeout = poll_timeout(deadline);
    // A deadline leaves `within` true, so the caller goes on to wait_exit, which kills and logs; a
    // time-out is not reported as an overflow.
    if (timeout == 0) break;
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP and POLLERR are taken as well as POLLIN so a closed writer end is read to its
      // 0-byte end of file and counted as closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // Subtracting from OUTPUT_BOUND cannot overflow. Example: 16777000 bytes held and a
        // 300-byte read exceed the 216 left, so reading stops and that chunk is dropped.
        if (static_cast<size_t>(n) > OUTPUT_BOUND - sinks[i]->size()) {
          within = false;
          break;
        }
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Closes whatever is still open after an overflow, a deadline or a poll error.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  return within;
}

// Ends the tool at once and reaps it. Still unreaped, `pid` is still our child.
void kill_and_reap(pid_t pid) {
  (void)kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The decoded text of a stream, in place when it is valid UTF-8 already.
std::string decoded(std::string bytes) {
  return is_valid_utf8(bytes) ? std::move(bytes) : lossy_utf8(bytes);
}

// Waits for the tool until `deadline`; one still running then gets SIGKILL, with the log line,
// and is reaped. Still unreaped, `pid` is still our child: the signal reaches nothing else.
std::expected<ExitStatus, std::string> wait_exit(pid_t pid, std::string_view absolute_path,
                                                 std::chrono::milliseconds bound,
                                                 Clock::time_point deadline) {
  int wstatus = 0;
  // Pauses of 1, 2, 4, 8, 16 ms, then 20 ms each, so quick tools are seen at once without
  // busy-waiting on slow ones.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return std::unexpected(runtime::os_error(errno));
    if (Clock::now() >= deadline) {
      (void)kill(pid, SIGKILL);
      base::log_line("[lockdown] outil " + std::string(absolute_path) + " arrêté après " +
                     bound_text(bound) + " (SIGKILL)");
      // The blocking wait after SIGKILL records death by signal, leaving code empty.
      while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return std::unexpected(runtime::os_error(errno));
      }
      break;
    }
    // Capping the sleep at the time left makes the kill come at the deadline, not up to 20 ms
    // after it.
    runtime::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ExitStatus status;
  if (WIFEXITED(wstatus)) status.code = WEXITSTATUS(wstatus);
  return status;
}

}  // namespace

std::string ExitStatus::debug() const {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    uint32_t cp;
    size_t n = decode_utf8(bytes, cp);
    if (n == 0) {
      // Each offending byte gets its own U+FFFD. Example: E2 82 41 gives two U+FFFD, then "A".
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    uint32_t cp;
    size_t n = decode_utf8(bytes, cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

base::Tunable<std::string> tool_root{built_in_tool_root()};

std::string tool_path(std::string_view absolute_path) {
  // Plain concatenation: root "/tmp/fake" and "/usr/bin/id" give "/tmp/fake/usr/bin/id".
  return tool_root.get() + std::string(absolute_path);
}

std::expected<Output, std::string> run_tool(std::string_view absolute_path,
                                            const std::vector<std::string>& args) {
  std::string path = tool_path(absolute_path);
  const std::chrono::milliseconds bound = tool_bound.get();
  const auto deadline = Clock::now() + bound;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these ends out of children spawned at the same time by other threads; dup2
  // onto 1 and 2 clears the flag, so the tool still gets its copies.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(runtime::os_error(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    // errno is saved before close can change it.
    int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::unexpected(runtime::os_error(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  pid_t pid = 0;
  int rc = spawn(path, args, &actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  // Without closing the parent's write ends, the read ends would never reach end of file and
  // reading would last until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return std::unexpected(runtime::os_error(rc));
  }

  std::string out_bytes, err_bytes;
  // On overflow the tool is killed here; on a deadline read_streams returns true and wait_exit
  // does the killing.
  if (!read_streams({out_pipe[0], err_pipe[0]}, {&out_bytes, &err_bytes}, deadline)) {
    kill_and_reap(pid);
    return std::unexpected("output of " + std::string(absolute_path) + " larger than " +
                           std::to_string(OUTPUT_BOUND) + " bytes");
  }

  auto status = wait_exit(pid, absolute_path, bound, deadline);
  if (!status) return std::unexpected(status.error());
  Output result;
  result.status = *status;
  result.stdout_text = decoded(std::move(out_bytes));
  result.stderr_text = decoded(std::move(err_bytes));
  return result;
}

std::optional<std::string> tool_text(std::string_view absolute_path,
                                     const std::vector<std::string>& args) {
  auto output = run_tool(absolute_path, args);
  // A start failure, an overflow, a kill, a non-zero exit or white-space-only output all give
  // none. Example: stdout "  42\n" gives "42".
  if (!output || !output->status.success()) return std::nullopt;
  std::string_view text = trim_white_space(output->stdout_text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::expected<ExitStatus, std::string> run_tool_sharing_streams(
    std::string_view absolute_path, const std::vector<std::string>& args) {
  const std::chrono::milliseconds bound = tool_bound.get();
  const auto deadline = Clock::now() + bound;
  pid_t pid = 0;
  // Null file actions leave the child on the client's own streams, so only the wait is bounded.
  int rc = spawn(tool_path(absolute_path), args, nullptr, pid);
  if (rc != 0) return std::unexpected(runtime::os_error(rc));
  return wait_exit(pid, absolute_path, bound, deadline);
}

}  // namespace sys
