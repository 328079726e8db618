/*
 * Tests the native heartbeat against a loopback TLS server that stands in for the exam platform.
 * Arming stores a session's credentials and may start a background beat task that POSTs a JSON
 * health report. Plain tests cover how health readings become a snapshot and how a payload is
 * encoded. Fixture tests cover credential checks, single sends and their errors, the loop's timing
 * in setup, exam and post-exam modes, switching and disarming, logging, the blocking exit beat,
 * and arms that race a task that is ending. Shared globals (hb::timing, hb::server_origin, the
 * extra CA PEM, mode and health) are set in SetUp and restored in TearDown. So each test starts
 * with a fresh server, fast periods and no running task.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "lockdown/native_heartbeat/native_heartbeat.h"
#include "lockdown/protection/protection.h"
#include "net/https.h"
#include "runtime/runtime.h"
#include "state/health/health.h"
#include "state/mode/mode.h"
#include "state/testing.h"
#include "support/tls_server.h"

namespace {

namespace hb = lockdown::native_heartbeat;
namespace health = state::health;
namespace mode = state::mode;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::StderrCapture;
using testsupport::TlsServer;
using testsupport::wait_until;

// Two sessions are used so a switch can be told apart. Both tokens are searched for in captured
// standard error, bodies and error texts, so they must not turn up there by any other route.
const std::string kId = "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
const std::string kToken = "Tk7sEcretQ2w9zXvB4nM1pL6oK3jH8gF5dS0aZ";
const std::string kOtherId = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string kOtherToken = "OtherT0kenOtherT0kenOtherT0kenOtherT0ken";
// Every beat must be POSTed to this path on the server origin.
const std::string kPath = "/api/lockdown/native-heartbeat";
// How long the tests wait for what must come, and the client time-out of an exchange whose
// time-out is not the subject: a bound on hangs only, far above a loaded machine's exchange.
constexpr auto kWait = 60s;
// Typed in milliseconds; it is passed to send as the client time-out and used as beat_timeout in
// fast_timing.
constexpr std::chrono::milliseconds kExchange = 60s;

// The beat task ends at its next check; a request under way may first run to its time-out.
bool loop_ends() {
  // Polls hb::loop_running until it turns false or kWait passes. Returns true only if the task was
  // seen to end in time.
  return wait_until([] { return !hb::loop_running(); }, kWait);
}

// Counts occurrences, overlaps included, because each search restarts one past the last hit: "aa"
// occurs 3 times in "aaaa". An empty needle counts text.size() + 1.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Wall-clock milliseconds since the epoch, the unit of last_scan_ok_at_ms and of the payload's
// lastScanAt.
uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Gives the JSON form of the digest: a quoted string when one is available, otherwise null. This
// lets the expected body match either way.
std::string expected_hash_json() {
  auto digest = lockdown::protection::binary_digest();
  return digest ? "\"" + *digest + "\"" : "null";
}

// The setup check runs every 20 ms and the wait gives up after 60 s. Beats come every 150 ms with
// a hang-only time-out. Tests that vary one field start from this and set it through hb::timing.
hb::Timing fast_timing() {
  return {.setup_step = 20ms, .setup_limit = 60s, .exam_period = 150ms, .beat_timeout = kExchange};
}

// Every test runs with a fresh loopback server as the exam platform, short loop periods and
// standard error captured; at the end no captured line may carry a session token.
class HeartbeatTest : public ::testing::Test {
 protected:
  // Clears proxy variables once for the suite, so no proxy setting from the environment is in play
  // for the loopback requests.
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }

  // Order matters. Trust and timing come before any client is built. Mode and state are reset and
  // any task left over is stopped before the server is made. The task watch and capture start
  // last, so they see only this test's tasks and output.
  void SetUp() override {
    // The test servers' CA joins the client trust store; the Untrusted servers are signed outside
    // it.
    net::https::testing::extra_ca_pem.set(TlsServer::trusted_ca_pem());
    hb::timing.set(fast_timing());
    state::testing::reset();
    state::testing::set_mode(mode::Mode::PostExam);
    hb::disarm();
    // A task still running from an earlier test would beat against this test's server, so the test
    // stops here if none ends.
    ASSERT_TRUE(loop_ends());
    use_server(std::make_unique<TlsServer>(TlsServer::Trust::Trusted, std::chrono::seconds(300)));
    // Started only once no task runs, so TearDown's wait covers exactly the tasks this test
    // started.
    tasks.emplace();
    capture.emplace();
  }

  // Disarming and post-exam each make the loop end. The task watch is then awaited, so exit beats
  // abandoned on their time-out also finish before state is reset.
  void TearDown() override {
    hb::disarm();
    state::testing::set_mode(mode::Mode::PostExam);
    EXPECT_TRUE(loop_ends());
    // Beat tasks and abandoned exit beats end by themselves: none may run into the next test.
    EXPECT_TRUE(tasks->wait_ended(30s)) << "a heartbeat task is still running";
    // The capture is read before it is destroyed; both tokens are checked against the whole test's
    // output.
    std::string log = capture->text();
    capture.reset();
    EXPECT_EQ(log.find(kToken), std::string::npos) << "a session token reached standard error";
    EXPECT_EQ(log.find(kOtherToken), std::string::npos) << "a session token reached standard error";
    // Origin, timing and CA are restored before the server goes, so nothing left points at a
    // closed port.
    hb::server_origin.reset();
    hb::timing.reset();
    net::https::testing::extra_ca_pem.set("");
    server.reset();
  }

  // Replacing the pointer destroys the previous server; the origin follows the new one at once.
  void use_server(std::unique_ptr<TlsServer> s) {
    server = std::move(s);
    hb::server_origin.set(server->origin());
  }

  // Stores credentials without leaving a beat task: armed in post-exam, the task ends at once.
  void store_credentials(const std::string& id, const std::string& token) {
    state::testing::set_mode(mode::Mode::PostExam);
    ASSERT_TRUE(hb::arm(id, token));
    // Waits for the task started by the arm to end, so the caller continues with credentials
    // stored and no task.
    ASSERT_TRUE(loop_ends());
  }

  // Owned here so use_server can swap it mid-test; its origin is what hb::server_origin holds.
  std::unique_ptr<TlsServer> server;
  // Optional so the watch and the capture are created late in SetUp and ended early in TearDown.
  std::optional<runtime::testing::TaskWatch> tasks;
  std::optional<StderrCapture> capture;
};

// Accepted ids are 36 bytes of hex digits and hyphens in any order and case. Accepted tokens are
// 32 to 256 letters or digits. Some cases give a bad id and a bad token together and expect
// invalid_session_id, so the id is checked before the token.
TEST_F(HeartbeatTest, ArmChecksTheIdFirstThenTheToken) {
  const std::string tok32(32, 'a');
  struct Case {
    const char* name;
    std::string id, token;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"hyphens only", std::string(36, '-'), tok32, ""},
      {"upper-case uuid", kOtherId, tok32, ""},
      {"hex without hyphens", std::string(36, 'F'), tok32, ""},
      {"token of 256", kId, std::string(256, 'Z'), ""},
      {"token of 31", kId, std::string(31, 'a'), "invalid_session_token"},
      {"token of 257", kId, std::string(257, 'a'), "invalid_session_token"},
      {"token with underscore", kId, std::string(31, 'a') + "_", "invalid_session_token"},
      {"token with hyphen", kId, "-" + std::string(31, 'a'), "invalid_session_token"},
      {"token non-ascii", kId, "\xc3\xa9" + std::string(30, 'a'), "invalid_session_token"},
      {"empty token", kId, "", "invalid_session_token"},
      {"id of 35, bad token", std::string(35, 'a'), "", "invalid_session_id"},
      {"id of 37", std::string(37, 'a'), tok32, "invalid_session_id"},
      {"id with g, bad token", "g" + kId.substr(1), "bad_token", "invalid_session_id"},
      {"id with a space", " " + kId.substr(1), tok32, "invalid_session_id"},
      {"id non-ascii", "\xc3\xa9" + std::string(34, 'a'), tok32, "invalid_session_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from kId/kToken stored, so a refused arm can be seen to leave the store
    // unchanged.
    store_credentials(kId, kToken);
    auto result = hb::arm(c.id, c.token);
    auto stored = hb::credentials();
    ASSERT_TRUE(stored);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
      EXPECT_TRUE((*stored == hb::Credentials{c.id, c.token}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE((*stored == hb::Credentials{kId, kToken})) << "a refused arm changed the store";
    }
    // An accepted arm in post-exam starts a task that ends at once; waiting keeps cases from
    // overlapping.
    ASSERT_TRUE(loop_ends());
  }
  // Checking and arming outside the exam never contact the server.
  EXPECT_EQ(server->request_count(), 0u);
}

// An arm whose beat task cannot start says so; no task is counted, so the next arm starts one.
TEST_F(HeartbeatTest, ArmReportsABeatTaskThatCannotStart) {
  state::testing::set_mode(mode::Mode::Setup);
  // Makes the next thread start fail, so the arm's beat task cannot be created.
  runtime::testing::refuse_thread_starts(1);
  auto armed = hb::arm(kId, kToken);
  ASSERT_FALSE(armed) << "an arm without a beat task reported success";
  // The refused start surfaces as the operating system's error text.
  EXPECT_EQ(armed.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(hb::loop_running());
  // The credentials are stored even though no task started.
  EXPECT_TRUE((hb::credentials() == hb::Credentials{kId, kToken}));

  // The second arm starts a task, which shows the failed start left no task counted as running.
  ASSERT_TRUE(hb::arm(kId, kToken));
  EXPECT_TRUE(hb::loop_running());
  state::testing::set_mode(mode::Mode::Exam);
  EXPECT_TRUE(server->wait_for_requests(1, kWait)) << "no beat task after the second arm";
}

// Keeping the credentials needs an exact, case-sensitive match with the stored id; with nothing
// stored, nothing appears. A disarm on an empty store is harmless.
TEST_F(HeartbeatTest, DisarmIfOtherSessionKeepsOnlyTheSameSession) {
  struct Case {
    const char* name;
    bool stored;
    std::string given;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same session", true, kId, true},
      {"other session", true, kOtherId, false},
      {"same letters, other case", true, "0F8E2C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B", false},
      {"nothing stored", false, kOtherId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's credentials so "nothing stored" really starts empty.
    hb::disarm();
    if (c.stored) store_credentials(kId, kToken);
    hb::disarm_if_other_session(c.given);
    EXPECT_EQ(hb::credentials().has_value(), c.kept);
  }
  store_credentials(kId, kToken);
  hb::disarm();
  hb::disarm();
  EXPECT_FALSE(hb::credentials());
}

// Case by case: lastScanAt copies last_scan_ok_at_ms when set. scanner_ok needs Scanner::Ok and a
// scan at most 30000 ms before now. Future stamps count as fresh, and with no now the age is not
// judged. displays passes through only when known and within 32 bits, otherwise none. hook_ok
// needs Hook::Installed.
TEST(HeartbeatSnapshot, ReadsTheHealthRecord) {
  // A fixed wall-clock instant in milliseconds, so the ages below are exact.
  const uint64_t now = 1'700'000'000'000;
  const uint64_t u32max = 0xffffffffull;
  struct Case {
    const char* name;
    hb::HealthReading reading;
    std::optional<uint64_t> now;
    hb::HealthSnapshot expected;
  };
  // A healthy reading whose last good scan is stamped at the given time.
  auto ok_at = [](uint64_t at) {
    return hb::HealthReading{.last_scan_ok_at_ms = at,
                             .displays = 1,
                             .scanner = health::Scanner::Ok,
                             .hook = health::Hook::Installed};
  };
  // The snapshot a healthy reading should give, with one display and the hook installed.
  auto snap = [](std::optional<uint64_t> at, bool scanner_ok) {
    return hb::HealthSnapshot{
        .last_scan_at_ms = at, .displays = 1u, .scanner_ok = scanner_ok, .hook_ok = true};
  };
  const std::vector<Case> cases = {
      {"never scanned",
       {.displays = health::DISPLAYS_UNKNOWN, .scanner = health::Scanner::Ok},
       now,
       {}},
      {"scanned 30000 ms ago", ok_at(now - 30000), now, snap(now - 30000, true)},
      {"scanned 30001 ms ago", ok_at(now - 30001), now, snap(now - 30001, false)},
      {"stamped in the future", ok_at(now + 5000), now, snap(now + 5000, true)},
      {"clock before the epoch", ok_at(123), std::nullopt, snap(123, true)},
      {"last scan failed",
       {.last_scan_ok_at_ms = now,
        .displays = 1,
        .scanner = health::Scanner::Failed,
        .hook = health::Hook::Installed},
       now,
       snap(now, false)},
      {"largest count",
       {.displays = u32max, .unreadable_processes = 9},
       now,
       {.displays = uint32_t(u32max), .unreadable_processes = 9}},
      {"count beyond 32 bits", {.displays = u32max + 1}, now, {}},
      {"unknown count", {.displays = health::DISPLAYS_UNKNOWN}, now, {}},
      {"hook failed", {.displays = 2, .hook = health::Hook::Failed}, now, {.displays = 2u}},
      {"hook not set", {.displays = 2, .hook = health::Hook::NotSet}, now, {.displays = 2u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hb::snapshot_of(c.reading, c.now);
    EXPECT_EQ(s.last_scan_at_ms, c.expected.last_scan_at_ms);
    EXPECT_EQ(s.displays, c.expected.displays);
    EXPECT_EQ(s.unreadable_processes, c.expected.unreadable_processes);
    EXPECT_EQ(s.scanner_ok, c.expected.scanner_ok);
    EXPECT_EQ(s.hook_ok, c.expected.hook_ok);
  }
}

// Keys come out compact and in a fixed order. Unknown hash, lastScanAt and displays are written as
// null rather than left out. The mode comes from the global mode state, not from an argument, and
// is written as setup, exam or post_exam.
TEST(HeartbeatPayload, CompactJsonInKeyOrderWithNulls) {
  struct Case {
    const char* name;
    mode::Mode mode;
    hb::HealthSnapshot health;
    std::optional<std::string> hash;
    bool exiting;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"nothing known",
       mode::Mode::Setup,
       {},
       std::nullopt,
       false,
       R"({"sessionId":")" + kId +
           R"(","mode":"setup","binaryHash":null,"version":"1.3.0","platform":"macos",)"
           R"("scannerOk":false,"lastScanAt":null,"unreadableProcesses":0,"hookOk":false,)"
           R"("displays":null,"exiting":false})"},
      {"everything known, exiting",
       mode::Mode::Exam,
       {.last_scan_at_ms = 1700000000123ull,
        .displays = 2u,
        .unreadable_processes = 7,
        .scanner_ok = true,
        .hook_ok = true},
       std::string("ab12"),
       true,
       R"({"sessionId":")" + kId +
           R"(","mode":"exam","binaryHash":"ab12","version":"1.3.0","platform":"macos",)"
           R"("scannerOk":true,"lastScanAt":1700000000123,"unreadableProcesses":7,"hookOk":true,)"
           R"("displays":2,"exiting":true})"},
      {"post exam",
       mode::Mode::PostExam,
       {.displays = 0u},
       std::nullopt,
       false,
       R"({"sessionId":")" + kId +
           R"(","mode":"post_exam","binaryHash":null,"version":"1.3.0","platform":"macos",)"
           R"("scannerOk":false,"lastScanAt":null,"unreadableProcesses":0,"hookOk":false,)"
           R"("displays":0,"exiting":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // build_payload reads the current mode, so each case sets it first.
    state::testing::set_mode(c.mode);
    EXPECT_EQ(hb::to_json(hb::build_payload(kId, c.health, c.hash, c.exiting)), c.json);
  }
  // Leaves the global mode at Setup; this test has no fixture to restore it.
  state::testing::set_mode(mode::Mode::Setup);
}

TEST_F(HeartbeatTest, OneBeatOnTheWire) {
  state::testing::set_mode(mode::Mode::Exam);
  // One second old, well inside the 30000 ms window, so scannerOk must be true and lastScanAt
  // exact.
  const uint64_t scanned = wall_ms() - 1000;
  state::testing::set_health({.displays = 1,
                              .scanner = health::Scanner::Ok,
                              .unreadable_processes = 3,
                              .last_scan_ok_at_ms = scanned,
                              .hook = health::Hook::Installed});

  // The last argument is the exiting flag; the body below expects false.
  auto status = hb::send({kId, kToken}, kExchange, false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kPath);
  std::set<std::string> names;
  for (const auto& h : r.headers) names.insert(h.first);
  // Exactly these four header names; the size check below rules out duplicates.
  EXPECT_EQ(names,
            (std::set<std::string>{"host", "content-length", "content-type", "x-session-token"}));
  EXPECT_EQ(r.headers.size(), names.size());
  ASSERT_TRUE(r.header("content-type"));
  EXPECT_EQ(*r.header("content-type"), "application/json");
  ASSERT_TRUE(r.header("x-session-token"));
  // Compared with a plain boolean so a mismatch prints no token in the failure message.
  EXPECT_TRUE(*r.header("x-session-token") == kToken) << "the token header was altered";
  EXPECT_EQ(r.body, R"({"sessionId":")" + kId + R"(","mode":"exam","binaryHash":)" +
                        expected_hash_json() +
                        R"(,"version":"1.3.0","platform":"macos","scannerOk":true,"lastScanAt":)" +
                        std::to_string(scanned) +
                        R"(,"unreadableProcesses":3,"hookOk":true,"displays":1,"exiting":false})");
  // The token travels only in its header, never in the body.
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
}

TEST_F(HeartbeatTest, BinaryHashIsThePreparedDigest) {
  // Once prepared, the digest is what the payload's binaryHash carries.
  lockdown::protection::prepare_binary_digest();
  auto digest = lockdown::protection::binary_digest();
  ASSERT_TRUE(digest) << digest.error();
  ASSERT_TRUE(hb::send({kId, kToken}, kExchange, false));
  ASSERT_EQ(server->request_count(), 1u);
  auto body = nlohmann::json::parse(server->requests()[0].body);
  EXPECT_EQ(body["binaryHash"], *digest);
}

// Any HTTP answer, error codes included, is a successful send that returns the status.
TEST_F(HeartbeatTest, SendReturnsAnyStatus) {
  for (int status : {200, 204, 401, 403, 500}) {
    SCOPED_TRACE(status);
    server->set_status(status);
    auto result = hb::send({kId, kToken}, kExchange, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, status);
  }
}

// A failure is reported with a prefix naming its stage, "send: " for connection or TLS failures
// and "client: " when the client cannot be built from a bad CA PEM. Some detail follows the
// prefix, and no token appears in the text.
TEST_F(HeartbeatTest, SendErrorsCarryTheirStageAndNoBodyLeaves) {
  int closed_port;
  {
    // Binds an ephemeral loopback port, reads its number and closes it, so a connection to it
    // finds nothing listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  // Its certificate is outside the trusted CA, so handshakes with it must fail.
  auto untrusted = std::make_unique<TlsServer>(TlsServer::Trust::Untrusted);
  struct Case {
    const char* name;
    std::string origin;
    std::string extra_ca;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"untrusted certificate", untrusted->origin(), TlsServer::trusted_ca_pem(), "send: "},
      {"connection refused", "https://127.0.0.1:" + std::to_string(closed_port),
       TlsServer::trusted_ca_pem(), "send: "},
      {"client cannot be built", server->origin(), "not a certificate", "client: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hb::server_origin.set(c.origin);
    net::https::testing::extra_ca_pem.set(c.extra_ca);
    auto result = hb::send({kId, kToken}, kExchange, false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    EXPECT_GT(result.error().size(), c.prefix.size());
    EXPECT_EQ(result.error().find(kToken), std::string::npos);
  }
  // The server records the failed handshake on its own side, possibly after send has returned,
  // hence the wait.
  EXPECT_TRUE(wait_until([&] { return untrusted->handshake_failures() >= 1; }, kWait));
  EXPECT_EQ(untrusted->request_count(), 0u) << "a request reached a server nobody trusts";
  EXPECT_EQ(server->request_count(), 0u);
}

// In exam the task beats at least one exam period apart. Moving to post-exam ends it with no later
// beat, and the credentials stay stored.
TEST_F(HeartbeatTest, LoopBeatsEveryPeriodInExamAndEndsAtPostExam) {
  state::testing::set_mode(mode::Mode::Exam);
  ASSERT_TRUE(hb::arm(kId, kToken));
  ASSERT_TRUE(server->wait_for_requests(4, kWait));
  state::testing::set_mode(mode::Mode::PostExam);
  ASSERT_TRUE(loop_ends());
  size_t seen = server->request_count();
  // Any beat after the end would arrive within this pause.
  std::this_thread::sleep_for(400ms);
  auto reqs = server->requests();
  EXPECT_EQ(reqs.size(), seen);
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto body = nlohmann::json::parse(reqs[i].body);
    EXPECT_EQ(body["exiting"], false);
    EXPECT_EQ(body["sessionId"], kId);
    // The last beat may have been built after the switch to post-exam, so only earlier beats must
    // say exam.
    if (i + 1 < reqs.size()) {
      EXPECT_EQ(body["mode"], "exam");
    }
    if (i > 0) {
      // 150 ms is fast_timing's exam period.
      EXPECT_GE(reqs[i].at - reqs[i - 1].at, 150ms);
    }
  }
  EXPECT_TRUE(hb::credentials()) << "the credentials outlive the task";
}

// The wait in setup never runs out here: the beat that comes once the exam starts comes from the
// setup wait's next look at the mode.
TEST_F(HeartbeatTest, LoopWaitsInSetupThenBeatsSoonAfterTheExamStarts) {
  auto t = fast_timing();
  // An hour, so the setup wait cannot run out during the test.
  t.setup_limit = std::chrono::hours(1);
  hb::timing.set(t);
  state::testing::set_mode(mode::Mode::Setup);
  ASSERT_TRUE(hb::arm(kId, kToken));
  // Several setup checks pass in 300 ms without a beat.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->request_count(), 0u);
  EXPECT_TRUE(hb::loop_running());
  auto started = Clock::now();
  state::testing::set_mode(mode::Mode::Exam);
  ASSERT_TRUE(server->wait_for_requests(1, kWait));
  // The first beat connects only after the exam started, so nothing was sent during setup.
  EXPECT_GE(server->requests()[0].connected, started);
  EXPECT_EQ(nlohmann::json::parse(server->requests()[0].body)["mode"], "exam");
}

// With a 200 ms limit the task gives up in setup without beating, yet the credentials stay, and a
// later arm starts a new task.
TEST_F(HeartbeatTest, SetupWaitGivesUpButKeepsTheCredentials) {
  auto t = fast_timing();
  t.setup_limit = 200ms;
  hb::timing.set(t);
  state::testing::set_mode(mode::Mode::Setup);
  auto started = Clock::now();
  ASSERT_TRUE(hb::arm(kId, kToken));
  ASSERT_TRUE(loop_ends());
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_EQ(server->request_count(), 0u);
  EXPECT_TRUE(hb::credentials());

  ASSERT_TRUE(hb::arm(kId, kToken));
  EXPECT_TRUE(hb::loop_running());
  state::testing::set_mode(mode::Mode::Exam);
  EXPECT_TRUE(server->wait_for_requests(1, kWait)) << "a later arm starts a new task";
}

// The 300 ms in setup before the exam and the 300 ms after it add up past the 400 ms limit. The
// task still runs because the exam beat restarted the wait; it ends once a full 400 ms passes.
TEST_F(HeartbeatTest, EveryExamBeatRestartsTheSetupWait) {
  auto t = fast_timing();
  t.setup_limit = 400ms;
  t.exam_period = 20ms;
  hb::timing.set(t);
  state::testing::set_mode(mode::Mode::Setup);
  ASSERT_TRUE(hb::arm(kId, kToken));
  std::this_thread::sleep_for(300ms);
  state::testing::set_mode(mode::Mode::Exam);
  ASSERT_TRUE(server->wait_for_requests(1, kWait));
  state::testing::set_mode(mode::Mode::Setup);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(hb::loop_running()) << "the wait before the beat still counted";
  EXPECT_TRUE(loop_ends());
}

// A second arm while a task runs changes the credentials it uses without starting another task.
// The spacing check across all requests shows only one task beats.
TEST_F(HeartbeatTest, SecondArmSwitchesTheRunningTask) {
  state::testing::set_mode(mode::Mode::Exam);
  ASSERT_TRUE(hb::arm(kId, kToken));
  ASSERT_TRUE(server->wait_for_requests(1, kWait));
  ASSERT_TRUE(hb::arm(kOtherId, kOtherToken));
  auto carries_other = [&] {
    auto reqs = server->requests();
    return nlohmann::json::parse(reqs.back().body)["sessionId"] == kOtherId;
  };
  ASSERT_TRUE(wait_until(carries_other, kWait));
  // At this count the last request is the first seen with the new id, at index switched - 1.
  size_t switched = server->request_count();
  ASSERT_TRUE(server->wait_for_requests(switched + 2, kWait));
  auto reqs = server->requests();
  for (size_t i = 1; i < reqs.size(); ++i)
    EXPECT_GE(reqs[i].at - reqs[i - 1].at, 150ms) << "more than one task beats";
  // From the first switched beat on, both the id in the body and the token header belong to the
  // new session.
  for (size_t i = switched - 1; i < reqs.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(reqs[i].body)["sessionId"], kOtherId);
    EXPECT_TRUE(*reqs[i].header("x-session-token") == kOtherToken);
  }
}

// A disarm while a beat is under way lets that exchange get its answer, then the loop stops. No
// further request comes and no heartbeat line is logged.
TEST_F(HeartbeatTest, DisarmLetsTheBeatInFlightFinishAndStopsTheLoop) {
  // Each answer waits 500 ms, so the disarm lands while the first beat is in flight.
  server->set_delay(500ms);
  state::testing::set_mode(mode::Mode::Exam);
  ASSERT_TRUE(hb::arm(kId, kToken));
  ASSERT_TRUE(server->wait_for_requests(1, kWait));
  hb::disarm();
  ASSERT_TRUE(loop_ends());
  EXPECT_TRUE(wait_until([&] { return server->answers_sent() == 1; }, kWait));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server->request_count(), 1u);
  EXPECT_EQ(capture->text().find("[native-heartbeat]"), std::string::npos);
  // Back to post-exam for TearDown; the task has already ended.
  state::testing::set_mode(mode::Mode::PostExam);
}

// Across at least three beats, non-2xx answers log an HTTP status line and transport failures log
// a line with the send stage. 2xx answers log nothing, and the task keeps running through every
// outcome.
TEST_F(HeartbeatTest, LoopLogsFailuresAndGoesOn) {
  // Shared so the lambda below can read it while the cases run.
  auto untrusted = std::make_shared<TlsServer>(TlsServer::Trust::Untrusted);
  struct Case {
    const char* name;
    std::optional<int> status;  // none: the untrusted server
    std::string line;           // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"500", 500, "[native-heartbeat] HTTP 500\n"},
      {"403", 403, "[native-heartbeat] HTTP 403\n"},
      {"204", 204, ""},
      {"200", 200, ""},
      {"untrusted", std::nullopt, "[native-heartbeat] échec: send: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, nested inside the fixture's, so each case sees only its own lines.
    StderrCapture log;
    if (c.status) {
      server->set_status(*c.status);
      hb::server_origin.set(server->origin());
    } else {
      hb::server_origin.set(untrusted->origin());
    }
    state::testing::set_mode(mode::Mode::Exam);
    ASSERT_TRUE(hb::arm(kId, kToken));
    if (c.status) {
      size_t before = server->request_count();
      ASSERT_TRUE(server->wait_for_requests(before + 3, kWait));
    } else {
      ASSERT_TRUE(wait_until([&] { return untrusted->handshake_failures() >= 3; }, kWait));
    }
    EXPECT_TRUE(hb::loop_running());
    hb::disarm();
    ASSERT_TRUE(loop_ends());
    std::string text = log.text();
    if (c.line.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // At least two matching lines. Every line starts with the heartbeat prefix, because the
      // prefix count equals the line count.
      EXPECT_GE(count_of(text, c.line), 2u) << text;
      EXPECT_EQ(count_of(text, "\n"), count_of(text, "[native-heartbeat] ")) << text;
    }
  }
  EXPECT_EQ(untrusted->request_count(), 0u);
}

// Outside the exam or with no credentials, the exit beat does nothing. It sends nothing, logs
// nothing and starts no task.
TEST_F(HeartbeatTest, ExitBeatSendsNothingOutsideExamOrUnarmed) {
  struct Case {
    const char* name;
    mode::Mode mode;
    bool armed;
  };
  const std::vector<Case> cases = {
      {"setup", mode::Mode::Setup, true},
      {"post exam", mode::Mode::PostExam, true},
      {"no credentials", mode::Mode::Exam, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hb::disarm();
    if (c.armed) store_credentials(kId, kToken);
    state::testing::set_mode(c.mode);
    StderrCapture log;
    hb::send_exit_beat_blocking();
    EXPECT_EQ(log.text(), "") << "a beat was tried: it logs its outcome";
    EXPECT_FALSE(hb::loop_running()) << "the exit beat started a task";
  }
  // A stray request would reach the server within this pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(HeartbeatTest, ExitBeatGivesUpAfterTwoSeconds) {
  // With no delay value set, the server does not answer in time for the exit beat.
  server->set_delay(std::nullopt);
  store_credentials(kId, kToken);
  state::testing::set_mode(mode::Mode::Exam);
  StderrCapture log;
  auto started = Clock::now();
  hb::send_exit_beat_blocking();
  auto took = Clock::now() - started;
  // Only the time-out is logged; the blocking call returns without waiting for the exchange.
  EXPECT_EQ(log.text(), "[native-heartbeat] battement de sortie: timeout\n");
  // About two seconds must have passed before the call returned.
  EXPECT_GE(took, 1900ms);
  // The abandoned beat goes on alone until its own client time-out; the fixture waits for it.
}

// The exit beat has 2 s for a whole exchange on a fresh client, trust store loading included;
// a machine that needs half of that for one request cannot judge it.
TEST_F(HeartbeatTest, ExitBeatReportsItsOutcome) {
  // The first probe warms up; only the second is timed against the one-second bar.
  for (int probe = 0; probe < 2; ++probe) {
    auto probe_started = Clock::now();
    ASSERT_TRUE(hb::send({kId, kToken}, kExchange, false));
    auto took = Clock::now() - probe_started;
    if (probe == 1 && took > 1000ms)
      GTEST_SKIP() << "one request takes "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                   << " ms on this machine now";
  }
  struct Case {
    const char* name;
    TlsServer::Trust trust;
    int status;
    std::string log;  // exact; a text ending in ": " is a prefix
  };
  using T = TlsServer::Trust;
  const std::vector<Case> cases = {
      {"answered 200", T::Trusted, 200, "[native-heartbeat] battement de sortie: HTTP 200\n"},
      {"answered 503", T::Trusted, 503, "[native-heartbeat] battement de sortie: HTTP 503\n"},
      {"untrusted", T::Untrusted, 200, "[native-heartbeat] battement de sortie échoué: send: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, with no requests counted yet and the chosen trust.
    use_server(std::make_unique<TlsServer>(c.trust));
    server->set_status(c.status);
    store_credentials(kId, kToken);
    state::testing::set_mode(mode::Mode::Exam);
    StderrCapture log;
    hb::send_exit_beat_blocking();
    std::string text = log.text();
    // Failure texts carry variable detail, so only their prefix is compared, and they must be a
    // single line.
    if (c.log.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.log)) << text;
      EXPECT_EQ(count_of(text, "\n"), 1u) << text;
    } else {
      EXPECT_EQ(text, c.log);
    }
    // The trusted server got exactly one request, marked exiting and sent in exam mode.
    if (c.trust == T::Trusted) {
      ASSERT_EQ(server->request_count(), 1u);
      auto body = nlohmann::json::parse(server->requests()[0].body);
      EXPECT_EQ(body["exiting"], true);
      EXPECT_EQ(body["mode"], "exam");
    } else {
      EXPECT_EQ(server->request_count(), 0u);
    }
    EXPECT_FALSE(hb::loop_running()) << "the exit beat started a task";
  }
}

// The task has seen the credentials cleared and decided to end; an arm comes before it clears
// LOOP_RUNNING. That arm finds LOOP_RUNNING still true and starts nothing, so the ending task has
// to carry on with the new credentials.
TEST_F(HeartbeatTest, ArmWhileTheTaskEndsKeepsATaskRunning) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // Runs in the task just before it finishes. The first call blocks there until release, holding
  // the task inside the window in question.
  hb::before_finish.set([&] {
    // Later calls pass straight through, so the task can end normally at teardown.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  state::testing::set_mode(mode::Mode::Setup);
  ASSERT_TRUE(hb::arm(kId, kToken));
  // In setup, with the credentials cleared, the task decides to end and reaches the hook.
  hb::disarm();
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  // This arm comes while the task is held, before it has cleared LOOP_RUNNING.
  ASSERT_TRUE(hb::arm(kOtherId, kOtherToken));
  release.set_value();
  // Gives the released task time to either end or carry on.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(hb::loop_running()) << "the arm was lost";
  state::testing::set_mode(mode::Mode::Exam);
  ASSERT_TRUE(server->wait_for_requests(1, kWait));
  EXPECT_EQ(nlohmann::json::parse(server->requests()[0].body)["sessionId"], kOtherId);
  // Cleared so the hook does not run during TearDown's ending or later tests.
  hb::before_finish.reset();
}

// An arm that lands while the task is ending (it saw no credentials and is about to clear
// LOOP_RUNNING) must leave a task running. The task spins in setup so that every disarm makes it
// end almost at once.
TEST_F(HeartbeatTest, ArmRacingTheEndOfTheTaskIsNeverLost) {
  auto t = fast_timing();
  // A 20 µs step makes the task look at the credentials almost continuously, so it reacts to a
  // disarm almost at once.
  t.setup_step = 20us;
  t.setup_limit = std::chrono::hours(1);
  hb::timing.set(t);
  state::testing::set_mode(mode::Mode::Setup);
  ASSERT_TRUE(hb::arm(kId, kToken));
  int lost = 0;
  // Up to 3000 rounds, each spinning 0 to 59 µs between disarm and arm, so the arm lands at
  // varying points of the task's end. The loop stops at the first loss.
  for (int i = 0; i < 3000 && lost == 0; ++i) {
    hb::disarm();
    auto spin_until = Clock::now() + std::chrono::microseconds(i % 60);
    while (Clock::now() < spin_until) {
    }
    ASSERT_TRUE(hb::arm(kId, kToken));
    // Checked at once after the arm and again after 100 µs, which catches a task that ends just
    // after the arm returned.
    if (!hb::loop_running()) ++lost;
    std::this_thread::sleep_for(100us);
    if (!hb::loop_running()) ++lost;
  }
  EXPECT_EQ(lost, 0) << "an arm was lost: credentials stored and no task";
  hb::disarm();
  EXPECT_TRUE(loop_ends());
  // The mode never leaves setup, so no beat may have been sent.
  EXPECT_EQ(server->request_count(), 0u);
}

}  // namespace
