// Fuzz target of the scanner's hot path. The input is ps output: every process that parses has a
// trimmed, non-empty comm; its candidate names are lower-case views of that comm; and a match is
// an entry of the table asked (the table's own text), found as a whole word in a candidate.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "lockdown/process_scanner/macos.h"
#include "lockdown/process_scanner/process_scanner.h"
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

bool whole_word_in(std::string_view candidate, std::string_view pattern) {
  for (size_t at = candidate.find(pattern); at != std::string_view::npos;
       at = candidate.find(pattern, at + 1)) {
    size_t after = at + pattern.size();
    if ((at == 0 || !is_ascii_alnum(candidate[at - 1])) &&
        (after == candidate.size() || !is_ascii_alnum(candidate[after])))
      return true;
  }
  return false;
}

void check_match(std::span<const std::string_view> candidates, const ps::PatternTable& table) {
  auto hit = ps::first_match(candidates, table);
  if (!hit) return;
  bool entry = false;
  for (std::string_view e : table.entries()) entry |= e.data() == hit->data() && e == *hit;
  require(entry, "match outside the table", *hit);
  bool found = false;
  for (std::string_view c : candidates) found |= whole_word_in(c, *hit);
  require(found, "match without a whole-word occurrence", *hit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ps::CandidateNames names;
  for (const ps::ProcInfo& process : ps::macos::parse_ps(text)) {
    require(!process.comm.empty(), "empty comm", process.comm);
    require(sys::trim_white_space(process.comm) == process.comm, "untrimmed comm", process.comm);
    names.assign(process.comm);
    for (std::string_view name : names.names()) {
      require(!name.empty(), "empty candidate", process.comm);
      for (char c : name) require(c < 'A' || c > 'Z', "upper-case candidate", name);
    }
    check_match(names.names(), ps::FORBIDDEN_TABLE);
    check_match(names.names(), ps::CAPTURE_TABLE);
  }
  // The pieces of the input as candidates themselves, upper case and all.
  std::string_view candidates[] = {text, text.substr(size / 2)};
  check_match(candidates, ps::FORBIDDEN_TABLE);
  check_match(candidates, ps::CAPTURE_TABLE);
  return 0;
}
