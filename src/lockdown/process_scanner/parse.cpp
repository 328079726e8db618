// What the scanner reads from the output of ps and codesign: pure functions over the text.
#include <algorithm>

#include "lockdown/process_scanner/macos.h"
#include "sys/lower_case.h"
#include "sys/text.h"

namespace lockdown::process_scanner::macos {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `text` without its leading spaces and tabs, the usual padding of ps columns.
std::string_view skip_blanks(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return text.substr(at);
}

// "{pid}{white space}{comm}" after leading white space; the pid in decimal with one optional
// "+", within `pids`.
std::optional<ProcInfo> parse_line(std::string_view line, const PidRange& pids) {
  // Trimming the end as well changes nothing below: the comm is trimmed at both ends anyway.
  std::string_view rest = sys::trim_white_space(skip_blanks(line));
  if (rest.empty()) return std::nullopt;
  size_t at = rest.starts_with('+') ? 1 : 0;
  while (at < rest.size() && is_digit(rest[at])) ++at;
  if (at == rest.size()) return std::nullopt;
  auto pid = sys::parse_u32(rest.substr(0, at));
  if (!pid || !pids.contains(*pid)) return std::nullopt;
  // The token must end at a white-space character.
  std::string_view after = rest.substr(at);
  std::string_view comm = sys::trim_white_space(skip_blanks(after));
  if (comm.data() == after.data()) return std::nullopt;
  if (comm.empty()) return std::nullopt;
  return ProcInfo{std::string(comm), *pid};
}

}  // namespace

std::vector<ProcInfo> parse_ps(std::string_view text, const PidRange& pids) {
  std::vector<ProcInfo> processes;
  while (!text.empty()) {
    if (auto process = parse_line(sys::next_line(text), pids))
      processes.push_back(std::move(*process));
  }
  return processes;
}

uint32_t pid_limit_of(std::optional<std::string_view> text) {
  if (!text) return PID_LIMIT_CEILING;
  auto limit = sys::parse_u32(sys::trim_white_space(*text));
  return limit ? std::min(*limit, PID_LIMIT_CEILING) : PID_LIMIT_CEILING;
}

std::optional<std::string> authorities_of(std::string_view codesign_stderr) {
  constexpr std::string_view key = "Authority=";
  std::optional<std::string> authorities;
  while (!codesign_stderr.empty()) {
    std::string_view line = sys::next_line(codesign_stderr);
    if (!line.starts_with(key)) continue;
    if (!authorities) authorities.emplace();
    sys::append_lower_case(line.substr(key.size()), *authorities);
    *authorities += '\n';
  }
  return authorities;
}

std::optional<std::string> authority_label(std::string_view authorities) {
  for (std::string_view needle : AUTHORITY_NEEDLES)
    if (authorities.find(needle) != std::string_view::npos)
      return std::string(AUTHORITY_LABEL_PREFIX) + std::string(needle);
  return std::nullopt;
}

}  // namespace lockdown::process_scanner::macos
