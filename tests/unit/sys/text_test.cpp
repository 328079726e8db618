// Text helpers: numbers; placeholders filled in a script; page-given values escaped for log lines.
#include "sys/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Only placeholders written in the script are replaced: a value that looks like a placeholder ($A
// to "$B") is left as is, map order does not matter, and each placeholder is replaced at its first
// occurrence only, so "$A$A" gives "x$A".
TEST(FillPlaceholders, PlaceholdersComeFromTheScriptOnly) {
  EXPECT_EQ(sys::fill_placeholders("a=$A;b=$B;", {{"$A", "$B"}, {"$B", "2"}}), "a=$B;b=2;");
  EXPECT_EQ(sys::fill_placeholders("b=$B;a=$A;", {{"$A", "1"}, {"$B", "2"}}), "b=2;a=1;");
  EXPECT_EQ(sys::fill_placeholders("$A$A", {{"$A", "x"}}), "x$A");
  EXPECT_EQ(sys::fill_placeholders("none", {{"$A", "x"}}), "none");
}

// 4294967295 is the largest value accepted; one more, or a 20-digit number, fails instead of
// wrapping. Signs other than one leading plus, blanks, a decimal point and non-ASCII bytes are all
// rejected.
TEST(ParseU32, DigitsWithOneOptionalPlusUpToTheLimit) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0u},          {"+42", 42u},
      {"007", 7u},        {"4294967295", 4294967295u},
      {"4294967296", {}}, {"99999999999999999999", {}},
      {"", {}},           {"+", {}},
      {"++1", {}},        {"-1", {}},
      {" 1", {}},         {"1 ", {}},
      {"1.5", {}},        {"\xD9\xA1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sys::parse_u32(c.text), c.value);
  }
}

// A line feed is escaped so a page value cannot start a forged "[lockdown]" line, the backslash is
// doubled so escapes stay unambiguous, and bytes that are not UTF-8 become U+FFFD.
TEST(LogEscaped, OrdinaryTextIsUnchangedAndControlsAreEscaped) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"uuid", "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"},
      {"blanks, accents, quotes", " session \"é\" 1 ", " session \"é\" 1 "},
      {"line feed", "a\n[lockdown] forged", "a\\n[lockdown] forged"},
      {"carriage return, tab, nul", std::string("a\rb\tc\0d", 7), "a\\rb\\tc\\0d"},
      {"escape, DEL, C1", "\x1b[2J\x7f\xc2\x85", "\\u{1b}[2J\\u{7f}\\u{85}"},
      {"backslash", "a\\nb", "a\\\\nb"},
      {"not UTF-8",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::log_escaped(c.in), c.out);
  }
}

}  // namespace
