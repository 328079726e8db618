// The violation record and its report to the page.
#include "state/violations/violations.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "shell/mock/mock.h"
#include "support/test_util.h"

namespace {

// to_json keeps the fields as plain JSON, while debug_form renders a struct-like line with the
// message quoted and escaped; both print the timestamp as a full decimal.
TEST(Violations, Forms) {
  state::violations::ServerViolation v{"screen_capture_attempt", "outil de capture ouvert: Kap",
                                       1700000000123};
  EXPECT_EQ(state::violations::to_json(v).dump(),
            R"({"kind":"screen_capture_attempt","message":"outil de capture ouvert: Kap",)"
            R"("timestamp_ms":1700000000123})");
  EXPECT_EQ(state::violations::debug_form(v),
            "ServerViolation { kind: \"screen_capture_attempt\", message: \"outil de capture "
            "ouvert: Kap\", timestamp_ms: 1700000000123 }");

  state::violations::ServerViolation odd{"k", "2 écrans \"détectés\"\\\n\t\x01", 0};
  EXPECT_EQ(
      state::violations::debug_form(odd),
      "ServerViolation { kind: \"k\", message: \"2 écrans \\\"détectés\\\"\\\\\\n\\t\\u{1}\", "
      "timestamp_ms: 0 }");
  // The timestamp type is 128 bits wide: 18446744073709551615 × 10 = 184467440737095516150 does
  // not fit in 64 bits and must still print exactly.
  state::violations::uint128 big = state::violations::uint128(UINT64_MAX) * 10;
  EXPECT_EQ(state::violations::debug_form({"k", "m", big}),
            "ServerViolation { kind: \"k\", message: \"m\", timestamp_ms: 184467440737095516150 }");
}

TEST(Violations, TimestampIsWholeMillisecondsAndZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  auto at = [](std::chrono::nanoseconds ns) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(ns));
  };
  // 1,999,999,999 ns is 1.999999999 s, which truncates to 1999 ms rather than rounding up to 2000.
  EXPECT_EQ(state::violations::millis_since_epoch(at(std::chrono::nanoseconds(1'999'999'999))),
            1999u);
  EXPECT_EQ(state::violations::millis_since_epoch(at(std::chrono::nanoseconds(0))), 0u);
  // A time before the epoch clamps to 0 instead of going negative.
  EXPECT_EQ(state::violations::millis_since_epoch(at(std::chrono::seconds(-5))), 0u);
}

// Window "main" on the mock runtime, listening to "lockdown://violation".
TEST(Violations, FromAWorkerTheyReachThePageAndTheLog) {
  auto backend = std::make_shared<shell::mock::MockBackend>();
  auto built = shell::Builder(backend).build();
  ASSERT_TRUE(built) << built.error();
  built->start(nullptr);
  shell::AppHandle app = built->handle();
  ASSERT_TRUE(app.create_window({.label = "main", .url = "https://exam.corvane.example/"}));
  // Capture starts before the push so the log line it writes is seen.
  testsupport::StderrCapture captured;

  // Registers the page-side listener for the event through the mock's call path before anything is
  // pushed.
  auto listening = backend->call("main", "vx.event.listen",
                                 shell::Json{{"event", "lockdown://violation"}, {"handler", 7u}});
  ASSERT_TRUE(listening) << listening.error();
  // The push runs on another thread that is joined before any pumping, so the test shows a push
  // from a non-main thread still reaches the page once the backend pumps.
  std::thread worker([&] {
    state::violations::push_native_violation(app, "second_display_connected", "2 écrans détectés");
  });
  worker.join();
  // ASSERT stops the test if pump_until returns false, so the at(0) below never reads an empty
  // list.
  ASSERT_TRUE(backend->pump_until([&] { return !backend->window("main")->delivered().empty(); }));
  auto event = backend->window("main")->delivered().at(0);
  EXPECT_EQ(event["event"], "lockdown://violation");
  EXPECT_EQ(event["payload"]["kind"], "second_display_connected");
  EXPECT_EQ(event["payload"]["message"], "2 écrans détectés");
  // Only a lower bound, because the timestamp is read from the clock at push time; this checks
  // that it is a real reading and not zero.
  EXPECT_GT(event["payload"]["timestamp_ms"].get<uint64_t>(), 1'600'000'000'000u);
  std::string text = captured.text();
  // The check stops at the timestamp because its value differs on each run.
  EXPECT_TRUE(
      text.starts_with("[lockdown] violation ServerViolation { kind: "
                       "\"second_display_connected\", message: \"2 écrans détectés\", "
                       "timestamp_ms: "))
      << text;
}

}  // namespace
