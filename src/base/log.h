// The client's log: lines on standard error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace base {

// Writes `text` and a line break to standard error in one write, so that lines written by other
// threads never interleave with it. A page-given part goes in through sys::log_escaped first.
inline void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace base
