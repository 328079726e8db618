// The update check's answer parser, version order and decision, and what an answer does to the
// client on the mock runtime.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lockdown/updater/updater.h"
#include "runtime/runtime.h"
#include "shell/mock/mock.h"
#include "support/test_util.h"

namespace {

using lockdown::updater::compare_semver;
using lockdown::updater::LatestVersionResponse;
using lockdown::updater::SemVer;
using std::nullopt;
using Opt = std::optional<std::string>;
using namespace std::string_literals;

// Accepted shapes are an object or an array. The object form reads only the exact keys "latest"
// and "minSupported", each a string or null, and an absent key means nullopt. The array form holds
// one or two items, giving latest and then minSupported.
TEST(UpdateAnswer, AcceptedForms) {
  struct Case {
    std::string body;
    Opt latest, min_supported;
  };
  const std::vector<Case> cases = {
      {R"({"latest":"1.4.0","minSupported":"1.3.1"})", "1.4.0", "1.3.1"},
      {R"({"minSupported":"1.3.1"})", nullopt, "1.3.1"},
      {R"({"latest":null,"minSupported":null})", nullopt, nullopt},
      {"{}", nullopt, nullopt},
      {" \t\r\n{ \"latest\" : \"2.0.0\" }\n\r\t ", "2.0.0", nullopt},
      {R"({"minSupported":""})", nullopt, ""},
      {R"({"latest":"1.3.\u0031\n"})", "1.3.1\n", nullopt},
      // Other keys are skipped whatever they hold, and keys are matched exactly.
      {R"({"min_supported":"9.0.0","Latest":"9.0.0","latest ":"9.0.0","latest":"1.0.0"})", "1.0.0",
       nullopt},
      {R"({"x":{"latest":1,"a":[1,{"b":null}],"a":true},"latest":"2.0.0","y":[[[]]],"z":-1.5e3})",
       "2.0.0", nullopt},
      {R"({"n":18446744073709551616,"m":-9223372036854775809})", nullopt, nullopt},
      // The array form: latest first, then minSupported when there.
      {R"(["1.4.0"])", "1.4.0", nullopt},
      {R"(["1.4.0","1.3.1"])", "1.4.0", "1.3.1"},
      {R"([null,"1.3.1"])", nullopt, "1.3.1"},
      {R"([null])", nullopt, nullopt},
      {R"( [ "1.4.0" , null ] )", "1.4.0", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = lockdown::updater::parse_answer(c.body);
    // On failure, the parser's own error text is printed next to the case.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (LatestVersionResponse{c.latest, c.min_supported}));
  }
}

// Each body must be refused with an error text. A duplicate key is refused even when it is a key
// that is otherwise skipped. A byte-order mark, vertical tab, comments, trailing commas, single
// quotes, a lone surrogate escape, a raw 0xFF byte, a raw line feed inside a string and NaN are
// all refused. The s suffix keeps embedded NULs in the std::string, so a NUL inside or after the
// value reaches the parser.
TEST(UpdateAnswer, RefusedBodies) {
  const std::vector<std::string> bodies = {
      "",
      "   \n",
      "null",
      "\"1.4.0\"",
      "1",
      "true",
      // Duplicate keys.
      R"({"latest":"1.4.0","latest":"1.4.0"})",
      R"({"minSupported":null,"minSupported":"1.3.1"})",
      R"({"x":1,"x":2})",
      // Wrong types for the two keys.
      R"({"latest":1})",
      R"({"latest":true})",
      R"({"minSupported":1.5})",
      R"({"latest":{}})",
      R"({"minSupported":["1.3.1"]})",
      // Wrong arrays.
      "[]",
      R"(["1","2","3"])",
      R"(["1",null,null])",
      "[1]",
      R"([["1.4.0"]])",
      R"(["1.4.0",{}])",
      R"(["1.4.0",false])",
      // Not JSON, or more than one value.
      R"({"latest":"1.4.0"} x)",
      "{}{}",
      "{} []",
      "{}\0"s,
      "{\"latest\":\"1.4.0\"}\0 trailing"s,
      "{\"latest\":\"1.4\0.0\"}"s,
      R"({"latest":"1.4.0",})",
      "[\"1.4.0\",]",
      "// note\n{}",
      "{} /* note */",
      "\xEF\xBB\xBF{}",
      "\x0b{}",
      "{'latest':'1.4.0'}",
      R"({"latest":"\ud800"})",
      "{\"latest\":\"\xff\"}",
      "{\"latest\":\"a\nb\"}",
      R"({"latest":"1.4.0")",
      "[",
      "{\"x\":NaN}",
  };
  for (const auto& body : bodies) {
    // PrintToString escapes NULs and control bytes, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(body));
    auto answer = lockdown::updater::parse_answer(body);
    ASSERT_FALSE(answer);
    // A refusal must always carry a message.
    EXPECT_FALSE(answer.error().empty());
  }
}

// The value of the skipped key nests 200000 arrays. Walking that by recursion would risk the
// stack, so the parser must skip it, accept the body and still read latest.
TEST(UpdateAnswer, DeepValuesOfOtherKeysAreSkippedWithoutRecursion) {
  const size_t depth = 200000;
  std::string body =
      "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"latest\":\"1.4.0\"}";
  auto answer = lockdown::updater::parse_answer(body);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->latest, "1.4.0");
  // Dropping the closing brace leaves the same deep body unterminated, and it must then be
  // refused.
  body.pop_back();
  EXPECT_FALSE(lockdown::updater::parse_answer(body));
}

// The text is split on '.' and only the first three pieces are read. Each piece takes just its
// leading ASCII digits. A piece with no leading digit, or whose digits overflow 64 bits, gives 0,
// and missing pieces give 0. For example, "1.3.1-beta.2" takes 1 from "1-beta", and
// "18446744073709551616" is one past the uint64 maximum, so it gives 0.
TEST(SemVerParse, Pieces) {
  struct Case {
    std::string text;
    SemVer version;
  };
  const std::vector<Case> cases = {
      {"1.3.0", {1, 3, 0}},
      {"1.10.0", {1, 10, 0}},
      {"2", {2, 0, 0}},
      {"1.3", {1, 3, 0}},
      {"1.3.1-beta.2", {1, 3, 1}},
      {"1.3.0.7", {1, 3, 0}},
      {"v1.4.0", {0, 4, 0}},
      {" 1.4.0", {0, 4, 0}},
      {"", {0, 0, 0}},
      {"..", {0, 0, 0}},
      {"1..2", {1, 0, 2}},
      {"01.002.0003", {1, 2, 3}},
      {"1.x5.3", {1, 0, 3}},
      {"1.2.3+build.7", {1, 2, 3}},
      {"1.2.3 ", {1, 2, 3}},
      {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1}},
      {"18446744073709551616.1.2", {0, 1, 2}},
      {"99999999999999999999999.1", {0, 1, 0}},
      {"1.2.18446744073709551616", {1, 2, 0}},
      {"\xef\xbc\x91.2.3", {0, 2, 3}},  // a fullwidth digit is no ASCII digit
      {"-1.2.3", {0, 2, 3}},
      {"+1.2.3", {0, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compare_semver::parse(c.text), c.version);
  }
}

// compare_semver parses both sides and compares major, then minor, then patch. Pre-release text
// and a fourth piece play no part, so "1.3.1-beta" is above "1.3.0". In the last check, the
// right-hand major overflows to 0.
TEST(SemVerOrder, LexicographicOverTheTriple) {
  EXPECT_EQ(compare_semver("1.10.0", "1.9.9"), std::strong_ordering::greater);
  EXPECT_EQ(compare_semver("1.3.0", "1.3"), std::strong_ordering::equal);
  EXPECT_EQ(compare_semver("1.3.0", "1.3.0.7"), std::strong_ordering::equal);
  EXPECT_EQ(compare_semver("2.0.0", "1.99.99"), std::strong_ordering::greater);
  EXPECT_EQ(compare_semver("1.3.0", "1.3.1-beta"), std::strong_ordering::less);
  EXPECT_EQ(compare_semver("0.0.1", ""), std::strong_ordering::greater);
  EXPECT_EQ(compare_semver("18446744073709551615", "18446744073709551616"),
            std::strong_ordering::greater);
}

// When minSupported is present, it alone decides: current < min. Otherwise, latest decides:
// current < latest. With neither, the client is not outdated. For example, {"2.0.0","1.2.9"} is
// false because 1.3.0 is not below 1.2.9, despite the newer latest. An empty or "v2.0.0" minimum
// parses to 0.0.0 and still decides.
TEST(Outdated, TheMinimumDecidesAloneOtherwiseTheLatest) {
  struct Case {
    Opt latest, min_supported;
    bool outdated;
  };
  const std::vector<Case> cases = {
      {nullopt, "1.3.0", false},     {nullopt, "1.3.1", true},  {"2.0.0", "1.2.9", false},
      {"1.0.0", "1.3.1", true},      {"1.4.0", nullopt, true},  {"1.3.0", nullopt, false},
      {"1.2.0", nullopt, false},     {nullopt, nullopt, false}, {"9.0.0", "", false},
      {nullopt, "v2.0.0", false},    {"", nullopt, false},      {"1.3.0.1", nullopt, false},
      {"1.3.1-beta", nullopt, true}, {nullopt, "1.3", false},   {nullopt, "1.10", true},
      {nullopt, "2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.latest) + " " + testing::PrintToString(c.min_supported));
    EXPECT_EQ(lockdown::updater::is_outdated("1.3.0", c.latest, c.min_supported), c.outdated);
  }
  // A current version equal to the minimum is not outdated, and neither is one newer than latest.
  EXPECT_FALSE(lockdown::updater::is_outdated("1.3.1", nullopt, "1.3.1"));
  EXPECT_FALSE(lockdown::updater::is_outdated("1.4.0", "1.3.5", nullopt));
}

// status_text gives the code, a space and the reason phrase. 418, 599 and 999 get the "<unknown
// status code>" placeholder instead.
TEST(UpdateStatus, CodeAndReasonPhrase) {
  struct Case {
    uint16_t status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {301, "301 Moved Permanently"},
      {401, "401 Unauthorized"},
      {429, "429 Too Many Requests"},
      {100, "100 Continue"},
      {418, "418 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(lockdown::updater::status_text(c.status), c.text);
}

// A client on the mock runtime with window "main" (or none); the flag and the log are reset.
class UpdateApply : public ::testing::Test {
 protected:
  // The update-required flag is process-wide, so it is cleared before and after each test to keep
  // the tests independent of their order.
  void SetUp() override { lockdown::updater::testing::set_update_required(false); }
  void TearDown() override { lockdown::updater::testing::set_update_required(false); }

  // Builds a client on the mock backend whose setup either creates the "main" window or nothing. A
  // window-creation error is returned as the setup's status.
  void start(bool with_main_window) {
    shell::Builder builder(backend);
    builder.setup([with_main_window](shell::AppHandle& a) -> shell::Status {
      if (!with_main_window) return {};
      auto w = a.create_window({.label = "main", .url = "vxcompat://localhost/"});
      if (!w) return std::unexpected(w.error());
      return {};
    });
    // The built app is moved into the optional, so the fixture owns it for the whole test.
    app.emplace(std::move(*builder.build()));
    app->start([](shell::AppHandle&, const shell::RunEvent&) {});
    // Forgets the operations recorded while starting, such as the window creation, so the list
    // shows only what the updater does.
    backend->clear_operations();
  }

  // The backend is shared with the builder, so the test can inspect and drive what the app does.
  std::shared_ptr<shell::mock::MockBackend> backend = std::make_shared<shell::mock::MockBackend>();
  std::optional<shell::App> app;
};

TEST_F(UpdateApply, UpToDateOnlyLogs) {
  start(true);
  struct Case {
    LatestVersionResponse answer;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{nullopt, nullopt}, "[updater] version OK: current=1.3.0 latest=None min_supported=None\n"},
      {{"2.0.0", "1.2.9"},
       "[updater] version OK: current=1.3.0 latest=Some(\"2.0.0\") "
       "min_supported=Some(\"1.2.9\")\n"},
      {{"9.0.0", ""},
       "[updater] version OK: current=1.3.0 latest=Some(\"9.0.0\") min_supported=Some(\"\")\n"},
      {{"1.3.0\"\\\n\x01", nullopt},
       "[updater] version OK: current=1.3.0 latest=Some(\"1.3.0\\\"\\\\\\n\\u{1}\") "
       "min_supported=None\n"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case holds only the line written by this call.
    testsupport::StderrCapture err;
    lockdown::updater::apply_answer(app->handle(), c.answer);
    EXPECT_EQ(err.text(), c.line);
  }
  // pump runs anything posted to the UI thread. An empty list afterwards shows that no navigation
  // was queued.
  backend->pump();
  EXPECT_FALSE(lockdown::updater::update_required());
  EXPECT_TRUE(backend->operations().empty());
}

TEST_F(UpdateApply, OutdatedMarksThenMovesWindowMain) {
  start(true);
  testsupport::StderrCapture err;
  lockdown::updater::apply_answer(app->handle(), {nullopt, "1.3.1"});
  EXPECT_TRUE(lockdown::updater::update_required());
  EXPECT_EQ(err.text(),
            "[updater] version bloquée: current=1.3.0 latest=None min_supported=Some(\"1.3.1\")\n");
  EXPECT_EQ(backend->operations(),
            std::vector<std::string>{"main: navigate(vxupdate://localhost/)"});
  EXPECT_EQ(backend->window("main")->state().url, "vxupdate://localhost/");
}

TEST_F(UpdateApply, FailedNavigationFallsBackToScript) {
  start(true);
  // Makes the mock's navigate fail with this message.
  backend->fail("navigate", "navigation refused");
  testsupport::StderrCapture err;
  lockdown::updater::apply_answer(app->handle(), {"1.4.0", nullopt});
  EXPECT_TRUE(lockdown::updater::update_required());
  EXPECT_EQ(err.text(),
            "[updater] version bloquée: current=1.3.0 latest=Some(\"1.4.0\") min_supported=None\n"
            "[updater] navigation page MAJ échouée: navigation refused — fallback eval\n");
  // After the failed navigation, the page is moved by evaluating window.location.replace, and the
  // log line carries the navigation's error text.
  EXPECT_EQ(backend->window("main")->evaluated(),
            std::vector<std::string>{"window.location.replace('vxupdate://localhost/');"});
}

// Without a "main" window, the answer only sets the flag and logs. No window operation is
// recorded.
TEST_F(UpdateApply, WithoutWindowMainOnlyTheFlagIsSet) {
  start(false);
  testsupport::StderrCapture err;
  lockdown::updater::apply_answer(app->handle(), {nullopt, "1.3.1"});
  EXPECT_TRUE(lockdown::updater::update_required());
  EXPECT_EQ(err.text(),
            "[updater] version bloquée: current=1.3.0 latest=None min_supported=Some(\"1.3.1\")\n");
  EXPECT_TRUE(backend->operations().empty());
}

// From another thread, the flag is set in the worker, while the navigation is posted to the UI
// thread and waits there.
TEST_F(UpdateApply, FromAWorkerTheFlagIsSetBeforeTheNavigationIsPosted) {
  start(true);
  testsupport::StderrCapture err;
  auto task = runtime::spawn([handle = app->handle()] {
    lockdown::updater::apply_answer(handle, {nullopt, "1.3.1"});
  });
  // join returns once the worker has finished apply_answer, so the flag must already be set.
  ASSERT_TRUE(task.join());
  // The worker has posted the navigation; the UI thread has not run it yet.
  EXPECT_TRUE(lockdown::updater::update_required());
  EXPECT_TRUE(backend->operations().empty());
  // Exactly one posted task runs, and it is the navigation.
  EXPECT_EQ(backend->pump(), 1u);
  EXPECT_EQ(backend->operations(),
            std::vector<std::string>{"main: navigate(vxupdate://localhost/)"});
}

}  // namespace
