// The Unicode lower-case mapping of UTF-8 text.
#include "sys/lower_case.h"

#include <gtest/gtest.h>

namespace {

TEST(LowerCase, UnicodeMapping) {
  EXPECT_EQ(sys::lower_case("ABC xyz 09 _-"), "abc xyz 09 _-");
  EXPECT_EQ(sys::lower_case("ÀÉÎÕÜ Ÿ Ǆ"), "àéîõü ÿ ǆ");
  EXPECT_EQ(sys::lower_case("ΑΒΓ АБВ Ա Ⴀ"), "αβγ абв ա ⴀ");
  EXPECT_EQ(sys::lower_case("\u023A"), "\u2C65");                      // two bytes become three
  EXPECT_EQ(sys::lower_case("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // DESERET, four bytes
  EXPECT_EQ(sys::lower_case("àéü ß ǅ ǆ"), "àéü ß ǆ ǆ");
  EXPECT_EQ(sys::lower_case("a\xFF"
                            "B"),
            "a\xFF"
            "b");  // bytes that are not UTF-8 stay
}

}  // namespace
