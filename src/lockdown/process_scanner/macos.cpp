#include "lockdown/process_scanner/macos.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/tunable.h"
#include "sys/process.h"
#include "sys/text.h"

namespace lockdown::process_scanner::macos {
namespace {

// How far the cache's clock is ahead of the monotonic one; only a test build moves it.
base::Tunable<Clock::duration> clock_offset{Clock::duration::zero()};

Clock::time_point now() { return Clock::now() + clock_offset.get(); }

bool skipped_for_authority(std::string_view path) {
  if (!path.starts_with('/')) return true;
  return std::ranges::any_of(AUTHORITY_SKIP_PREFIXES,
                             [&](std::string_view prefix) { return path.starts_with(prefix); });
}

// The first bytes of a small file such as PID_MAX_FILE; none when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

uint32_t system_pid_limit() {
  static const uint32_t limit = pid_limit_of(read_small_file(std::string(PID_MAX_FILE)));
  return limit;
}

std::optional<std::string> check_authorities(const std::string& path) {
  auto run = sys::run_tool("/usr/bin/codesign", {"-dv", "--", path});
  if (!run) return std::nullopt;
  return authorities_of(run->stderr_text);
}

}  // namespace

PidRange listed_pids() {
  PidRange pids{system_pid_limit(), static_cast<uint32_t>(getpid())};
#if VX_TEST_SEAMS
  // The fake-tool root stands in for the system here too. Its limit lies above every real
  // system's, so that the fakes' pids, between the two, are no real process's; it stays below
  // 2^31, so that a pid is always a positive pid_t.
  std::string fake = sys::tool_path(PID_MAX_FILE);
  if (fake != PID_MAX_FILE) {
    if (auto text = read_small_file(fake))
      if (auto limit = sys::parse_u32(sys::trim_white_space(*text)))
        pids.limit = std::min<uint32_t>(*limit, uint32_t{1} << 31);
  }
#endif
  return pids;
}

std::expected<Enumeration, std::string> enumerate() {
  auto run = sys::run_tool("/bin/ps", {"-A", "-o", "pid=,comm="});
  if (!run) return std::unexpected("ps: " + run.error());
  if (!run->status.success()) return std::unexpected("ps exit " + run->status.debug());
  Enumeration listing{parse_ps(run->stdout_text, listed_pids()), 0};
  if (listing.processes.empty()) return std::unexpected(std::string("ps: sortie vide"));
  return listing;
}

std::vector<std::optional<std::string>> authority_labels(std::span<const ProcInfo> processes) {
  std::vector<std::optional<std::string>> labels(processes.size());
  std::lock_guard lock(AUTHORITY_CACHE.mutex);
  auto& entries = AUTHORITY_CACHE.entries;
  Clock::time_point started = now();
  std::erase_if(entries, [&](const auto& item) {
    return started - item.second.checked_at >= AUTHORITY_MAX_AGE;
  });
  for (size_t i = 0; i < processes.size(); ++i) {
    const std::string& path = processes[i].comm;
    if (skipped_for_authority(path)) continue;
    auto found = entries.find(path);
    if (found == entries.end()) {
      auto authorities = check_authorities(path);
      found = entries.emplace(path, AuthorityCacheEntry{std::move(authorities), now()}).first;
    }
    if (found->second.authorities) labels[i] = authority_label(*found->second.authorities);
  }
  return labels;
}

#if VX_TEST_SEAMS
void testing::advance_clock(Clock::duration by) { clock_offset.set(clock_offset.get() + by); }

void testing::clear_cache() {
  std::lock_guard lock(AUTHORITY_CACHE.mutex);
  AUTHORITY_CACHE.entries.clear();
}
#endif

}  // namespace lockdown::process_scanner::macos
