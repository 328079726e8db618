// Fuzz target of the scanner's hot path. The input is ps output: every process that parses has a
// pid of the range it was given and a trimmed, non-empty comm; its candidate names are those of the
// plain reading below (lower-case the whole comm, then cut it), which the fast one must equal; and
// a match is the entry of the table (the table's own text) that a plain search over every offset
// finds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown/process_scanner/macos.h"
#include "lockdown/process_scanner/process_scanner.h"
#include "sys/lower_case.h"
#include "sys/text.h"

namespace {

namespace ps = lockdown::process_scanner;

void require(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The candidate names as the rule reads: lower-case, cut at every slash and backslash, bundle
// stems in order, then the last piece without one ".exe" unless it repeats a name.
std::vector<std::string> plain_names(std::string_view comm) {
  std::string text = sys::lower_case(sys::trim_white_space(comm));
  std::vector<std::string> pieces, names;
  std::string piece;
  for (char c : text + "/") {
    if (c != '/' && c != '\\') {
      piece += c;
    } else if (!piece.empty()) {
      pieces.push_back(piece);
      piece.clear();
    }
  }
  for (const auto& p : pieces)
    if (p.size() > 4 && p.ends_with(".app")) names.push_back(p.substr(0, p.size() - 4));
  if (pieces.empty()) return names;
  std::string last = pieces.back();
  if (last.ends_with(".exe")) last.resize(last.size() - 4);
  if (!last.empty() && std::find(names.begin(), names.end(), last) == names.end())
    names.push_back(last);
  return names;
}

// Every start offset of every entry, in candidate order and then table order.
std::optional<std::string_view> plain_match(std::span<const std::string_view> candidates,
                                            const ps::PatternTable& table) {
  for (std::string_view c : candidates) {
    for (std::string_view p : table.entries()) {
      if (p.empty() || p.size() > c.size()) continue;
      for (size_t at = 0; at + p.size() <= c.size(); ++at) {
        size_t after = at + p.size();
        if (c.substr(at, p.size()) == p && (at == 0 || !is_ascii_alnum(c[at - 1])) &&
            (after == c.size() || !is_ascii_alnum(c[after])))
          return p;
      }
    }
  }
  return std::nullopt;
}

void check_match(std::span<const std::string_view> candidates, const ps::PatternTable& table) {
  auto hit = ps::first_match(candidates, table);
  auto plain = plain_match(candidates, table);
  require(hit.has_value() == plain.has_value() && (!hit || hit->data() == plain->data()),
          "match differs from the plain search",
          hit     ? *hit
          : plain ? *plain
                  : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr uint32_t kLimit = 32768, kOwn = 4242;
  ps::CandidateNames names;
  for (const ps::ProcInfo& process : ps::macos::parse_ps(text, {kLimit, kOwn})) {
    require(process.pid >= 2 && process.pid < kLimit && process.pid != kOwn, "pid out of range",
            process.comm);
    require(!process.comm.empty(), "empty comm", process.comm);
    require(sys::trim_white_space(process.comm) == process.comm, "untrimmed comm", process.comm);
    names.assign(process.comm);
    auto plain = plain_names(process.comm);
    require(std::equal(plain.begin(), plain.end(), names.names().begin(), names.names().end()),
            "candidate names differ from the plain reading", process.comm);
    check_match(names.names(), ps::FORBIDDEN_TABLE);
    check_match(names.names(), ps::CAPTURE_TABLE);
  }
  // The pieces of the input as candidates themselves, upper case and all.
  std::string_view candidates[] = {text, text.substr(size / 2)};
  check_match(candidates, ps::FORBIDDEN_TABLE);
  check_match(candidates, ps::CAPTURE_TABLE);
  return 0;
}
