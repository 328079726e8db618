// The native heartbeat to the exam server: once armed with a session's credentials, one
// background task posts the watchers' health every 30 s of the exam.
//
// Threading: arm, disarm, disarm_if_other_session and credentials are safe from any thread;
// send_exit_beat_blocking blocks its caller for at most about 2 s. The session token is a secret:
// it travels in the request header only and never appears in a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/settings.h"
#include "base/tunable.h"
#include "state/health/health.h"

namespace lockdown::native_heartbeat {

struct Credentials {
  std::string session_id;     // 36 hexadecimal digits or hyphens
  std::string session_token;  // 32 to 256 ASCII letters or digits
  bool operator==(const Credentials&) const = default;
};

// True from the moment arm starts a beat task until that task ends: at most one task.
bool loop_running();

// The health record as read at the start of one beat.
struct HealthSnapshot {
  std::optional<uint64_t> last_scan_at_ms;
  std::optional<uint32_t> displays;
  uint32_t unreadable_processes = 0;
  bool scanner_ok = false;
  bool hook_ok = false;
  bool operator==(const HealthSnapshot&) const = default;
};

// The raw values of the health record.
struct HealthReading {
  uint64_t last_scan_ok_at_ms = 0;
  uint64_t displays = 0;
  state::health::Scanner scanner = state::health::Scanner::NoScanYet;
  uint32_t unreadable_processes = 0;
  state::health::Hook hook = state::health::Hook::NotSet;
};

// The body of one beat; the fields are the JSON keys, in order.
struct BeatPayload {
  std::string session_id;
  std::string mode;
  std::optional<std::string> binary_hash;
  std::string version;
  std::string platform;
  bool scanner_ok = false;
  std::optional<uint64_t> last_scan_at;
  uint32_t unreadable_processes = 0;
  bool hook_ok = false;
  std::optional<uint32_t> displays;
  bool exiting = false;
};

// Stores the credentials and starts the beat loop when none runs.
// Errors: "invalid_session_id", "invalid_session_token" (nothing stored), or the system's text
// when the beat task could not be started (the credentials stay stored; no task runs).
base::Status arm(const std::string& session_id, const std::string& session_token);
void disarm();
// Forgets stored credentials whose session id differs byte for byte from `session_id`.
void disarm_if_other_session(const std::string& session_id);
// One final beat marked as exiting, only in exam mode with credentials; waits at most 2 s.
void send_exit_beat_blocking();

// A copy of the stored credentials.
std::optional<Credentials> credentials();

// The snapshot of `reading` at `now_ms` (none: the clock is before the Unix epoch). The scanner
// is ok when its last scan succeeded at most 30000 ms ago (a stamp in the future is fresh).
HealthSnapshot snapshot_of(const HealthReading& reading, std::optional<uint64_t> now_ms);
// Reads the health record, then the system clock.
HealthSnapshot take_snapshot();

// The mode is read here, while the body is built.
BeatPayload build_payload(const std::string& session_id, const HealthSnapshot& health,
                          std::optional<std::string> binary_hash, bool exiting);
// Compact JSON, keys in field order, null for every absent value.
std::string to_json(const BeatPayload& payload);

// One beat on a fresh client: the status code, or "client: {e}" / "send: {e}".
std::expected<uint16_t, std::string> send(const Credentials& credentials,
                                          std::chrono::milliseconds timeout, bool exiting);

// The body of the task that arm starts; clears LOOP_RUNNING as its last act.
void beat_loop();

// The loop's periods: a look at the mode every 5 s for at most 600 s before the exam, a beat
// every 30 s of it, each beat waited for at most 10 s.
struct Timing {
  std::chrono::nanoseconds setup_step = std::chrono::seconds(5);
  std::chrono::nanoseconds setup_limit = std::chrono::seconds(600);
  std::chrono::nanoseconds exam_period = std::chrono::seconds(30);
  std::chrono::milliseconds beat_timeout = std::chrono::seconds(10);
};
inline base::Tunable<Timing> timing{{}};
// Where the beats go.
inline base::Tunable<std::string> server_origin{std::string(settings::EXAM_PLATFORM_ORIGIN)};
// Run on the beat task when it has decided to end, before it clears LOOP_RUNNING. Only a test
// build sets one.
inline base::Tunable<std::function<void()>> before_finish{nullptr};

#if VX_TEST_SEAMS
namespace testing {
// Stores credentials as arm does, without starting a beat task.
void set_credentials(std::optional<Credentials> credentials);
}  // namespace testing
#endif

}  // namespace lockdown::native_heartbeat
