/*
 * Decodes UTF-8 one code point at a time and builds the text helpers on it: white-space trimming
 * at both ends, escaping for debug and log text, line splitting, decimal parsing and placeholder
 * filling. decode_front and decode_back wrap decode_utf8 for the two trimming loops.
 * append_escaped is the one escaping routine behind debug_quoted and log_escaped, which differ
 * only in escaping double quotes.
 */
#include "sys/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace sys {
namespace {

// The 25 code points of the Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

struct Decoded {
  uint32_t cp;
  size_t len;
};

std::optional<Decoded> decode_front(std::string_view s) {
  uint32_t cp = 0;
  size_t len = decode_utf8(s, cp);
  if (len == 0) return std::nullopt;
  return Decoded{cp, len};
}

// The code point that ends `s`, when `s` ends with a well-formed sequence.
std::optional<Decoded> decode_back(std::string_view s) {
  size_t start = s.size();
  // Looks back at most four bytes for the first byte that is not a continuation byte. Example: "é"
  // ends C3 A9; A9 is one, C3 is not, so decoding starts two bytes from the end.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[s.size() - n]);
    if ((b & 0xC0) != 0x80) {
      start = s.size() - n;
      break;
    }
  }
  if (start == s.size()) return std::nullopt;
  auto d = decode_front(s.substr(start));
  // The sequence must end exactly at the end. Example: "a\x80" decodes "a" with length 1, not 2,
  // so trimming stops there.
  if (!d || d->len != s.size() - start) return std::nullopt;
  return d;
}

// Appends `s` with the escapes of debug_quoted; double quotes are escaped only when `quotes`.
void append_escaped(std::string& out, std::string_view s, bool quotes) {
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t len = decode_utf8(s, cp);
    // Only the bad byte is skipped, so decoding picks up again at the next one.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_control(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(s.substr(0, len));
        }
    }
    s.remove_prefix(len);
  }
}

}  // namespace

size_t decode_utf8(std::string_view s, uint32_t& code_point) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    code_point = c;
    return 1;
  }
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx give lengths 2, 3 and 4 with the smallest code
  // point each may encode; continuation bytes and F8 to FF return 0.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07.
  uint32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code_point = cp;
  return len;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string fill_placeholders(
    std::string_view script,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  struct Slot {
    size_t at;
    size_t length;
    std::string_view value;
  };
  std::vector<Slot> slots;
  for (const auto& [placeholder, value] : values) {
    auto at = script.find(placeholder);
    if (at != std::string_view::npos) slots.push_back({at, placeholder.size(), value});
  }
  // Sorting by position lets one left-to-right pass copy the text between slots. Example:
  // "A{x}B{y}" with {y} to "1" listed before {x} to "2" gives "A2B1".
  std::ranges::sort(slots, {}, &Slot::at);
  std::string out;
  size_t done = 0;
  for (const Slot& slot : slots) {
    if (slot.at < done) continue;  // overlapping placeholders: the first one wins
    out.append(script.substr(done, slot.at - done));
    out.append(slot.value);
    done = slot.at + slot.length;
  }
  out.append(script.substr(done));
  return out;
}

std::string log_escaped(std::string_view s) {
  std::string out;
  append_escaped(out, s, false);
  return out;
}

std::string_view next_line(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  // Only a carriage return right before a line feed goes. Example: "a\r\nb" gives "a", then "b"
  // with rest empty.
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking after each digit catches overflow before the 64-bit value can wrap: "4294967296"
    // fails at its last digit, "007" gives 7.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string_view trim_white_space(std::string_view text) {
  while (auto d = decode_front(text)) {
    if (!is_white_space(d->cp)) break;
    text.remove_prefix(d->len);
  }
  while (auto d = decode_back(text)) {
    if (!is_white_space(d->cp)) break;
    text.remove_suffix(d->len);
  }
  return text;
}

}  // namespace sys
