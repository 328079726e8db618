#include "lockdown/process_scanner/macos.h"

#include <algorithm>
#include <atomic>

#include "sys/process.h"

namespace lockdown::process_scanner::macos {
namespace {

#if VX_TEST_SEAMS
std::atomic<Clock::rep> g_clock_offset{0};
#endif

Clock::time_point now() {
#if VX_TEST_SEAMS
  return Clock::now() + Clock::duration(g_clock_offset.load());
#else
  return Clock::now();
#endif
}

bool skipped_for_authority(std::string_view path) {
  if (!path.starts_with('/')) return true;
  return std::ranges::any_of(AUTHORITY_SKIP_PREFIXES,
                             [&](std::string_view prefix) { return path.starts_with(prefix); });
}

std::optional<std::string> check_authorities(const std::string& path) {
  auto run = sys::run_tool("/usr/bin/codesign", {"-dv", "--", path});
  if (!run) return std::nullopt;
  return authorities_of(run->stderr_text);
}

}  // namespace

std::expected<Enumeration, std::string> enumerate() {
  auto run = sys::run_tool("/bin/ps", {"-A", "-o", "pid=,comm="});
  if (!run) return std::unexpected("ps: " + run.error());
  if (!run->status.success()) return std::unexpected("ps exit " + run->status.debug());
  Enumeration listing{parse_ps(run->stdout_text), 0};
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
void testing::advance_clock(Clock::duration by) { g_clock_offset += by.count(); }

void testing::clear_cache() {
  std::lock_guard lock(AUTHORITY_CACHE.mutex);
  AUTHORITY_CACHE.entries.clear();
}
#endif

}  // namespace lockdown::process_scanner::macos
