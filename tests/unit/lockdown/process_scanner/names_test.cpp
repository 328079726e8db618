// The scanner's pure logic: ps lines, candidate names, whole-word matching, the JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lockdown/process_scanner/macos.h"
#include "lockdown/process_scanner/process_scanner.h"
#include "sys/text.h"

namespace {

namespace ps = lockdown::process_scanner;
using ps::ProcInfo;

// Copies the names out as owned strings, so the returned vector no longer depends on the object
// that executable_names returned, which ends with this function.
std::vector<std::string> names_of(std::string_view comm) {
  auto names = ps::executable_names(comm);
  return {names.names().begin(), names.names().end()};
}

// Turns a hit in the forbidden table into an owned string, and no hit into nullopt, so each case
// can state its expectation as a plain string or as no match.
std::optional<std::string> forbidden(std::vector<std::string_view> candidates) {
  auto hit = ps::first_match(candidates, ps::FORBIDDEN_TABLE);
  return hit ? std::optional<std::string>(*hit) : std::nullopt;
}

// A pid range that every pid below takes part in, ours aside.
constexpr ps::macos::PidRange kWide{1000000, 999999};

// Under kWide the pid range never rejects a line, so only the format decides. A line is kept when
// it has a decimal pid with at most one leading plus sign, then a blank, then a comm. The comm is
// trimmed at both ends, Unicode blanks included, and its inner blanks are kept. A line that fails
// is dropped quietly, and the lines around it still count.
TEST(ScannerNames, PsLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ProcInfo> processes;
  };
  const std::string zoom = "/Applications/zoom.us.app/Contents/MacOS/zoom.us";
  const std::vector<Case> cases = {
      {"leading blanks", "  812 " + zoom + "\n", {{zoom, 812}}},
      {"one plus sign", "+42 Foo", {{"Foo", 42}}},
      {"comm trimmed, inner blanks kept", "7 \t QuickTime Player  \n", {{"QuickTime Player", 7}}},
      {"CRLF lines", "3 a\r\n2 b\r\n", {{"a", 3}, {"b", 2}}},
      {"leading zeros", "0007 x", {{"x", 7}}},
      {"unicode blank after the pid", "9\u00a0x\u3000", {{"x", 9}}},
      {"no comm", "42", {}},
      {"blank comm", "42   \t", {}},
      {"negative", "-1 foo", {}},
      {"lone plus", "+ foo", {}},
      {"lone minus", "- foo", {}},
      {"two plus signs", "++4 foo", {}},
      {"letters", "abc foo", {}},
      {"digits then a letter", "42x foo", {}},
      {"too large", "4294967296 foo", {}},
      {"empty and blank lines", "\n   \n\r\n", {}},
      {"bad lines skipped, good kept", "x 2\n3 c\n-2 d\n4 e", {{"c", 3}, {"e", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole vector is compared, so the output must follow the listing's order, as the CRLF
    // case shows with pid 3 before pid 2.
    EXPECT_EQ(ps::macos::parse_ps(c.text, kWide), c.processes);
  }
}

// Only a pid that a process other than ours can have is listed; every other line is skipped like
// one that does not parse.
TEST(ScannerNames, PidsOutsideTheSystemsRangeAreSkipped) {
  // With this limit and own pid, only 2 to 4241 and 4243 to 32767 are listed. 0 and 1 are out. Our
  // own pid is out however it is spelled ("+4242", "04242"). Everything from the limit up is out,
  // including values that overflow 32 or 64 bits.
  constexpr uint32_t kLimit = 32768, kOwn = 4242;
  constexpr ps::macos::PidRange pids{kLimit, kOwn};
  struct Case {
    std::string pid;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"0", false},
      {"+0", false},
      {"000", false},
      {"1", false},
      {"2", true},
      {"+2", true},
      {"00000000000000000000000002", true},
      {"4241", true},
      {"4242", false},  // our own
      {"+4242", false},
      {"04242", false},
      {"4243", true},
      {"32767", true},
      {"32768", false},  // the limit itself is never handed out
      {"32769", false},
      {"2147483647", false},
      {"2147483648", false},
      {"4294967294", false},
      {"4294967295", false},  // -1 as a pid_t: every process
      {"4294967296", false},
      {"-1", false},
      {"-4242", false},
      {"99999999999999999999999999", false},
      {"18446744073709551617", false},
  };
  std::string listing;
  std::vector<ProcInfo> expected;
  // Each pid is first parsed on a line of its own, and the kept results are collected as the
  // expectation for the combined listing built alongside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const std::string line = c.pid + " /Applications/zoom.us.app/Contents/MacOS/zoom.us";
    auto got = ps::macos::parse_ps(line, pids);
    ASSERT_EQ(got.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      // The pid is compared with parse_u32 of the text, so a padded spelling such as 26 digits
      // ending in 2 must come out as 2.
      EXPECT_EQ(got[0].pid, *sys::parse_u32(c.pid));
      expected.push_back(got[0]);
    }
    listing += line + "\n";
  }
  // All in one listing: the same lines kept, in order.
  EXPECT_EQ(ps::macos::parse_ps(listing, pids), expected);
}

// pid_limit_of accepts only a trimmed decimal number below the ceiling, so " 99999 " gives 99999.
// A missing file, empty text, letters, a sign, two numbers or hexadecimal all give
// PID_LIMIT_CEILING. So does 4194304 or anything larger.
TEST(ScannerNames, PidLimitOfTheSystemFile) {
  constexpr uint32_t kCeiling = ps::macos::PID_LIMIT_CEILING;
  struct Case {
    std::optional<std::string> text;  // none: no file
    uint32_t limit;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kCeiling},  // unreadable, or macOS
      {"32768\n", 32768},       {"  99999 \n", 99999},      {"4194304\n", kCeiling},
      {"4194305\n", kCeiling},  {"4294967295\n", kCeiling}, {"4294967296\n", kCeiling},
      {"", kCeiling},           {"\n", kCeiling},           {"abc\n", kCeiling},
      {"-1\n", kCeiling},       {"32768 1\n", kCeiling},    {"0x8000\n", kCeiling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    // Passes nullopt for "no file" and a view of the text otherwise, matching what pid_limit_of
    // takes.
    auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(ps::macos::pid_limit_of(text), c.limit);
  }
}

TEST(ScannerNames, CandidateNames) {
  struct Case {
    std::string comm;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"/Applications/zoom.us.app/Contents/MacOS/zoom.us", {"zoom.us"}},
      {"/Applications/Cursor.app/Contents/Frameworks/Cursor Renderer.app/Contents/MacOS/"
       "Cursor Renderer",
       {"cursor", "cursor renderer"}},
      {"C:\\Program Files\\Zoom\\bin\\Zoom.exe", {"zoom"}},
      {"/Applications/Slack.app/Contents/MacOS/Slack Helper (GPU)",
       {"slack", "slack helper (gpu)"}},
      {"  Discord  ", {"discord"}},
      {"/a/.app/b", {"b"}},              // a piece that is exactly ".app" gives no stem
      {"/Foo.APP", {"foo", "foo.app"}},  // the last piece is the executable, even a bundle
      {"/Applications/Foo.app/", {"foo", "foo.app"}},  // empty pieces do not count
      {"bin\\zoom.exe\\\\", {"zoom"}},
      {"/A.app/B.app/A.app", {"a", "b", "a", "a.app"}},
      {"/x/.exe", {}},
      {"/", {}},
      {"//\\\\", {}},
      {"", {}},
      // Unicode lower case, which may change the byte length.
      {"/Applications/ÉCOLE.app/Contents/MacOS/ÉCOLE", {"école"}},
      {"/Apps/ΣΟΦΙΑ", {"σοφια"}},
      {"SLAC\u212A", {"slack"}},              // KELVIN SIGN lower-cases to k
      {"\u0130stanbul", {"i\u0307stanbul"}},  // one code point to two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comm);
    EXPECT_EQ(names_of(c.comm), c.names);
  }
  // One object serves a whole listing: each assign replaces the names.
  ps::CandidateNames names;
  names.assign("/Applications/Telegram.app/Contents/MacOS/Telegram");
  names.assign("/bin/zsh");
  EXPECT_EQ(std::vector<std::string_view>(names.names().begin(), names.names().end()),
            std::vector<std::string_view>{"zsh"});
}

// An entry hits only as a whole word. The byte before it and the byte after it must each be the
// string's edge or a boundary such as '.', '-', ' ' or any non-ASCII byte. That is why "zoomer"
// and "zoom2" miss. Candidates are tried in their order, and within one candidate the table's
// order decides, not the position in the text. Matching is case-sensitive, so a capitalised
// candidate finds nothing.
TEST(ScannerNames, WholeWordMatch) {
  struct Case {
    std::vector<std::string_view> candidates;
    std::optional<std::string> match;
  };
  const std::vector<Case> cases = {
      {{"zoom.us"}, "zoom"},  // "zoom" comes first and "." is a boundary
      {{"zoomer"}, std::nullopt},
      {{"zoom2"}, std::nullopt},
      {{"my-zoom"}, "zoom"},
      {{"obs-studio"}, "obs"},
      {{"obs64"}, "obs64"},
      {{"msteams"}, "msteams"},  // "teams" follows the letter s
      {{"ms-teams"}, "teams"},
      {{"whatsapp.root"}, "whatsapp"},
      {{"remoting_me2me_host"}, "remoting_me2me_host"},
      {{"chromeremotedesktophost"}, "chromeremotedesktophost"},
      {{"zoomzoom zoom"}, "zoom"},            // a later occurrence still counts
      {{"x\xC3\xA9slack\xC3\xA9"}, "slack"},  // non-ASCII bytes are boundaries
      {{"Slack"}, std::nullopt},              // candidates arrive lower-cased
      {{"cursor", "cursor renderer"}, "cursor"},
      {{"zsh", "claude helper"}, "claude"},
      {{"windsurf", "anydesk"}, "windsurf"},  // the candidate order decides first
      {{"anydesk zoom"}, "zoom"},             // then the table order
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"z"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace names a case by its first candidate, or "none" for the empty list, which would
    // otherwise have nothing to index.
    SCOPED_TRACE(c.candidates.empty() ? std::string("none") : std::string(c.candidates[0]));
    EXPECT_EQ(forbidden(c.candidates), c.match);
  }
}

TEST(ScannerNames, OtherTables) {
  // A small table isolates entry edge cases. The empty entry, and "-b" with its leading boundary
  // byte, are matched by the same rule as any other entry.
  const std::vector<std::string_view> entries = {"", "a-b", "-b", "b"};
  const ps::PatternTable table{entries};
  auto match = [&](std::string_view candidate) {
    auto hit = ps::first_match(std::vector<std::string_view>{candidate}, table);
    return hit ? std::string(*hit) : std::string("none");
  };
  EXPECT_EQ(match("a-b"), "a-b");
  EXPECT_EQ(match("x.-b"), "-b");  // an entry that starts with a boundary byte
  // In "x-b" the entry "-b" is preceded by the letter x, so it misses. The entry "b" is preceded
  // by '-', so it hits.
  EXPECT_EQ(match("x-b"), "b");    // ... still needs one before it
  EXPECT_EQ(match("xb"), "none");
  EXPECT_EQ(match(""), "none");  // the empty entry never hits

  // The capture table uses the same names-then-match path. Its entries may contain a space, as the
  // multi-word player name shows, and an unlisted screenshot app gives "none".
  auto capture = [](std::string_view comm) {
    auto names = ps::executable_names(comm);
    auto hit = ps::first_match(names.names(), ps::CAPTURE_TABLE);
    return hit ? std::string(*hit) : std::string("none");
  };
  EXPECT_EQ(capture("/System/Applications/QuickTime Player.app/Contents/MacOS/QuickTime Player"),
            "quicktime player");
  EXPECT_EQ(capture("/System/Library/CoreServices/screencaptureui.app/Contents/MacOS/"
                    "screencaptureui"),
            "screencaptureui");
  EXPECT_EQ(capture("C:\\Windows\\SnippingTool.exe"), "snippingtool");
  EXPECT_EQ(capture("/Applications/Screenshots.app/Contents/MacOS/Screenshots"), "none");
}

// match_process takes a whole process record and gives the forbidden-table hit for its comm. A
// helper process inside a forbidden bundle is still caught.
TEST(ScannerNames, MatchProcess) {
  EXPECT_EQ(ps::match_process({"/Applications/zoom.us.app/Contents/MacOS/zoom.us", 1}), "zoom");
  EXPECT_EQ(ps::match_process({"/Applications/Discord.app/Contents/MacOS/Discord Helper", 2}),
            "discord");
  EXPECT_EQ(ps::match_process({"/usr/bin/ssh", 3}), std::nullopt);
}

// authorities_of keeps only lines that begin exactly with "Authority=". A lower-case key or a
// leading blank does not count. It strips CR, lower-cases each value and ends each one with '\n'.
// With no such line it returns nullopt, while an empty value still counts as present.
TEST(ScannerNames, AuthoritiesAndLabels) {
  namespace m = ps::macos;
  EXPECT_EQ(m::authorities_of("Executable=/x\r\n"
                              "Authority=Developer ID Application: Zoom Video Communications, "
                              "Inc. (BJ4HAAB9B3)\r\n"
                              "Authority=Developer ID Certification Authority\n"
                              "authority=lower case key\n"
                              " Authority=indented\n"
                              "Authority=Apple Root CA"),
            "developer id application: zoom video communications, inc. (bj4haab9b3)\n"
            "developer id certification authority\n"
            "apple root ca\n");
  EXPECT_EQ(m::authorities_of("Executable=/x\ncode object is not signed at all\n"), std::nullopt);
  EXPECT_EQ(m::authorities_of("Authority=\n"), "\n");  // present, though empty

  // authority_label finds a table fragment anywhere in the lower-cased authorities, with no
  // whole-word rule, so "obsproject" matches inside "obsproject.com". The hit is returned with an
  // "authority:" prefix, and a publisher that is not in the table gives nullopt.
  EXPECT_EQ(m::authority_label("developer id application: zoom video communications, inc.\n"),
            "authority:zoom video communications");
  // No word rule, and the table order decides.
  EXPECT_EQ(m::authority_label("developer id application: openai, anthropic pbc\n"),
            "authority:anthropic");
  EXPECT_EQ(m::authority_label("x: obsproject.com\n"), "authority:obsproject");
  EXPECT_EQ(m::authority_label("developer id application: apple\n"), std::nullopt);
}

// dedup drops repeats and sorts by bytes. Upper-case ASCII sorts before lower-case, so "Zoom" and
// "zoom" both stay, far apart. The two-byte é, lead byte 0xC3, sorts after "z". An empty input
// gives an empty output.
TEST(ScannerNames, Dedup) {
  EXPECT_EQ(ps::dedup({"zoom", "discord", "zoom", "Zoom", "authority:openai", "discord"}),
            (std::vector<std::string>{"Zoom", "authority:openai", "discord", "zoom"}));
  EXPECT_EQ(ps::dedup({"\xC3\xA9", "z"}), (std::vector<std::string>{"z", "\xC3\xA9"}));
  EXPECT_EQ(ps::dedup({}), std::vector<std::string>{});
}

// A ForbiddenApp becomes an object with pid, then name. A vector becomes an array, and an empty
// one becomes "[]". A ClosedSummary becomes its killed and remaining arrays, each written even
// when empty.
TEST(ScannerNames, JsonForms) {
  EXPECT_EQ(ps::to_json(ps::ForbiddenApp{812, "zoom"}), R"({"pid":812,"name":"zoom"})");
  EXPECT_EQ(ps::to_json(std::vector<ps::ForbiddenApp>{{1, "discord"}, {2, "authority:openai"}}),
            R"([{"pid":1,"name":"discord"},{"pid":2,"name":"authority:openai"}])");
  EXPECT_EQ(ps::to_json(std::vector<ps::ForbiddenApp>{}), "[]");
  EXPECT_EQ(ps::to_json(ps::ClosedSummary{{"discord", "zoom"}, {}}),
            R"({"killed":["discord","zoom"],"remaining":[]})");
}

}  // namespace
