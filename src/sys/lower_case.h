// The Unicode lower-case mapping of UTF-8 text, as the features that compare names need it.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// `c` with an ASCII capital letter lower-cased; every other byte as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Appends `text` lower-cased by the Unicode mapping (context-free: every capital sigma becomes
// U+03C3). Bytes that are not UTF-8 are copied as they are.
void append_lower_case(std::string_view text, std::string& out);

inline std::string lower_case(std::string_view text) {
  std::string out;
  append_lower_case(text, out);
  return out;
}

}  // namespace sys
