// Text helpers: placeholders filled in a script.
#include "sys/text.h"

#include <gtest/gtest.h>

namespace {

TEST(FillPlaceholders, PlaceholdersComeFromTheScriptOnly) {
  EXPECT_EQ(sys::fill_placeholders("a=$A;b=$B;", {{"$A", "$B"}, {"$B", "2"}}), "a=$B;b=2;");
  EXPECT_EQ(sys::fill_placeholders("b=$B;a=$A;", {{"$A", "1"}, {"$B", "2"}}), "b=2;a=1;");
  EXPECT_EQ(sys::fill_placeholders("$A$A", {{"$A", "x"}}), "x$A");
  EXPECT_EQ(sys::fill_placeholders("none", {{"$A", "x"}}), "none");
}

}  // namespace
