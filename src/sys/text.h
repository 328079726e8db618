// Text helpers shared by the features that read tool output, marker files and page arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sys {

// Whether `cp` is a control character (general category Cc): C0, DEL and C1.
constexpr bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Whether `cp` shows nothing in a line of text or changes how the text around it is laid out:
// the format characters (general category Cf: bidirectional marks, embeddings, overrides and
// isolates, zero-width characters, the soft hyphen, tags), the line and paragraph separators
// (Zl, Zp) and the other default-ignorable code points (Hangul fillers, variation selectors, the
// combining grapheme joiner, the unassigned ones among them). Unicode 15.0.
bool is_invisible(uint32_t cp);

// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4) with its code point in
// `code_point`; 0 when `text` is empty or does not start with one.
size_t decode_utf8(std::string_view text, uint32_t& code_point);

// `script` with the first occurrence of each placeholder replaced by its value. Placeholders are
// looked for in `script` only, never in the values put in.
std::string fill_placeholders(
    std::string_view script,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// `text` in double quotes, with a backslash before quotes and backslashes, \n \r \t \0 for those
// controls and \u{hex} for the other C0, DEL and C1 characters; bytes that are not UTF-8 become
// U+FFFD, so the result is always valid UTF-8.
std::string debug_quoted(std::string_view text);

// `text` as it may stand in a log line: the escapes of debug_quoted for backslashes and control
// characters (line feeds among them) and U+FFFD for bytes that are not UTF-8, without the quotes;
// ordinary text comes out unchanged. Every page-given value (a session id, a file name, a host)
// goes through it before it reaches a log line, so that it can never forge or break one.
std::string log_escaped(std::string_view text);

// Cuts the next line off `rest`: up to a line feed, without a carriage return just before it;
// the rest goes on after the line feed (empty after the last line).
std::string_view next_line(std::string_view& rest);

// `text` as a decimal number: one optional "+", then ASCII digits only, at most 4294967295;
// none for anything else (empty, no digits, other characters, too large).
std::optional<uint32_t> parse_u32(std::string_view text);

// `text` without its leading and trailing white space (every character of the Unicode
// White_Space property). Invalid UTF-8 at either end stops the trimming there.
std::string_view trim_white_space(std::string_view text);

}  // namespace sys
