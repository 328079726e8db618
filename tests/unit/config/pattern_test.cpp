/*
 * Tests the two matchers: Glob, a whole-text wildcard match with *, ? and bracket classes, and
 * OriginPattern, which compares an address parsed by read_address against a scheme, host and port,
 * optionally with a leading "*." label and a path-and-query glob. Both compile functions return an
 * expected, so each case asserts success before matching. Malformed patterns must fail, and the
 * error must quote the pattern text.
 */
#include <gtest/gtest.h>

#include "config/pattern.h"

namespace {

using config::Glob;
using config::OriginPattern;

// Matching is anchored at both ends and case-sensitive: "main" misses "main2" and "Main", and
// "*a*b" misses "xxaxxbx" because the text must end in b. "?" takes exactly one character, and
// "[!a]" excludes a.
TEST(GlobTest, MatchesWholeText) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "", false},
      {"win-*", "win-3", true},
      {"win-*", "win-", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[!a]x", "ax", false},
      {"[!a]x", "bx", true},
      {"*a*b", "xxaxxb", true},
      {"*a*b", "xxaxxbx", false},
      {"mailto:*", "mailto:someone@example.org", true},
      {"https://*", "http://x.example", false},
      {"https://*", "https://x.example/a?b#c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->matches(c.text), c.match);
  }
  // An unclosed bracket and a reversed range such as z-a are compile errors, not patterns that
  // never match.
  EXPECT_FALSE(Glob::compile("ma[in"));
  EXPECT_FALSE(Glob::compile("[z-a]"));
}

TEST(OriginPatternTest, MatchesSchemeHostPortExactly) {
  struct Case {
    std::string pattern, address;
    bool match;
  };
  const std::vector<Case> cases = {
      {"https://exam.example", "https://exam.example/", true},
      {"https://exam.example", "https://exam.example", true},
      {"https://exam.example", "https://exam.example/any/path?q=1#frag", true},
      {"https://exam.example", "https://exam.example:443/", true},
      {"https://exam.example", "HTTPS://EXAM.Example/", true},
      {"https://exam.example", "https://exam.example:8443/", false},
      {"https://exam.example", "http://exam.example/", false},
      {"https://exam.example", "wss://exam.example/", false},
      {"https://exam.example", "https://exam.example.evil.example/", false},
      {"https://exam.example", "https://exam.example@evil.example/", false},
      {"https://exam.example", "https://someone@exam.example/", true},
      {"https://exam.example", "https://exam.example:99999/", false},
      {"https://exam.example", "mailto:someone@exam.example", false},
      {"https://*.exam.example", "https://a.exam.example/", true},
      {"https://*.exam.example", "https://a.b.exam.example/x?y", true},
      {"https://*.exam.example", "https://exam.example/", false},
      {"https://*.exam.example", "https://badexam.example/", false},
      {"https://*.exam.example", "https://.exam.example/", false},
      {"https://*.exam.example", "https://a.exam.example.evil/", false},
      {"https://*.localhost:18443", "https://a.localhost:18443/", true},
      {"https://*.localhost:18443", "https://a.localhost/", false},
      {"http://localhost:3000", "http://localhost:3000/", true},
      {"http://localhost:3000", "http://localhost/", false},
      {"http://localhost:3000", "https://localhost:3000/", false},
      {"http://[::1]:3000", "http://[::1]:3000/", true},
      {"https://exam.example/exam/*", "https://exam.example/exam/1", true},
      {"https://exam.example/exam/*", "https://exam.example/other", false},
      {"https://exam.example/?a=*", "https://exam.example/x?a=1", true},
      {"https://exam.example/?a=*", "https://exam.example/x?b=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.address);
    auto p = OriginPattern::compile(c.pattern);
    ASSERT_TRUE(p) << p.error();
    auto a = config::read_address(c.address);
    // A failed read, e.g. port 99999 or a mailto address, counts as no match. The `a &&` guards
    // the dereference.
    EXPECT_EQ(a && p->matches(*a), c.match);
  }
}

TEST(OriginPatternTest, RefusesMalformedPatterns) {
  // Refused: no scheme, an empty host, a wildcard that is not the leading label or stands alone, a
  // non-numeric or too-large port, userinfo, blanks, an empty label and an unclosed bracket in the
  // path glob.
  for (std::string text : {"exam.example", "https://", "https://*.", "https://a.*.example",
                           "https://*", "https://exam.example:0x", "https://exam.example:70000",
                           "https://u@exam.example", "ht tp://exam.example", "https://exa mple",
                           "https://exam..example", "https://exam.example/[a"}) {
    SCOPED_TRACE(text);
    auto p = OriginPattern::compile(text);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find(text), std::string::npos) << p.error();
  }
}

}  // namespace
