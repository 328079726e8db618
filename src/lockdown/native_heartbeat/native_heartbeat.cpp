#include "lockdown/native_heartbeat/native_heartbeat.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "base/settings.h"
#include "lockdown/protection/protection.h"
#include "net/https.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "state/health/health.h"
#include "state/mode/mode.h"

namespace lockdown::native_heartbeat {
namespace {

// The stored credentials, behind one mutex that is never held across a request or a sleep.
struct CredentialStore {
  std::mutex mutex;
  std::optional<Credentials> value;
  uint64_t arms = 0;  // successful arms so far: lets an ending task notice a late arm
};
CredentialStore CREDENTIALS;

// Whether a beat task runs (loop_running).
std::atomic<bool> LOOP_RUNNING{false};

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/api/lockdown/native-heartbeat";
constexpr uint64_t kFreshMs = 30000;
constexpr std::chrono::milliseconds kExitClientTimeout = 2s;
constexpr runtime::Duration kExitBound = 2s;

using base::log_line;

bool is_hex_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool valid_session_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (char c : id)
    if (!is_hex_or_hyphen(c)) return false;
  return true;
}

bool valid_session_token(const std::string& token) {
  if (token.size() < 32 || token.size() > 256) return false;
  for (char c : token)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

// Milliseconds since the Unix epoch; none when the clock is before it.
std::optional<uint64_t> now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since < decltype(since)::zero()) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 +
         static_cast<uint64_t>(nanos.count()) / 1000000;
}

// Ends the task unless an arm came after the check that saw `seen` arms; decided under the
// credentials mutex, so that arm either finds LOOP_RUNNING cleared or is seen here.
bool try_finish(uint64_t seen) {
  std::lock_guard lock(CREDENTIALS.mutex);
  if (CREDENTIALS.arms != seen) return false;
  LOOP_RUNNING.store(false);
  return true;
}

void run_loop() {
  std::chrono::nanoseconds waited{0};
  for (;;) {
    std::optional<Credentials> copy;
    uint64_t seen = 0;
    {
      std::lock_guard lock(CREDENTIALS.mutex);
      copy = CREDENTIALS.value;
      seen = CREDENTIALS.arms;
    }
    const Timing p = timing.get();
    if (copy) {
      state::mode::Mode mode = state::mode::current();
      if (mode == state::mode::Mode::Exam) {
        waited = {};
        auto status = send(*copy, p.beat_timeout, false);
        if (!status)
          log_line("[native-heartbeat] échec: " + status.error());
        else if (*status < 200 || *status > 299)
          log_line("[native-heartbeat] HTTP " + std::to_string(*status));
        runtime::sleep_for(p.exam_period);
        continue;
      }
      if (mode != state::mode::Mode::PostExam && waited < p.setup_limit) {
        runtime::sleep_for(p.setup_step);
        waited += p.setup_step;
        continue;
      }
    }
    if (const auto& hook = before_finish.get()) hook();
    if (try_finish(seen)) return;
    // A late arm: carry on as the task it would have started.
    waited = {};
  }
}

}  // namespace

bool loop_running() { return LOOP_RUNNING.load(); }

base::Status arm(const std::string& session_id, const std::string& session_token) {
  if (!valid_session_id(session_id)) return std::unexpected(std::string("invalid_session_id"));
  if (!valid_session_token(session_token))
    return std::unexpected(std::string("invalid_session_token"));
  {
    std::lock_guard lock(CREDENTIALS.mutex);
    CREDENTIALS.value = Credentials{session_id, session_token};
    ++CREDENTIALS.arms;
  }
  if (!LOOP_RUNNING.exchange(true)) {
    if (auto started = runtime::spawn_detached([] { beat_loop(); }); !started) {
      // No task runs: the flag goes back so that a later arm can start the loop, and the caller
      // hears of it. The credentials stay stored for that arm and for the exit beat.
      LOOP_RUNNING.store(false);
      return std::unexpected(started.error());
    }
  }
  return {};
}

void disarm() {
  std::lock_guard lock(CREDENTIALS.mutex);
  CREDENTIALS.value.reset();
}

void disarm_if_other_session(const std::string& session_id) {
  std::lock_guard lock(CREDENTIALS.mutex);
  if (CREDENTIALS.value && CREDENTIALS.value->session_id != session_id) CREDENTIALS.value.reset();
}

std::optional<Credentials> credentials() {
  std::lock_guard lock(CREDENTIALS.mutex);
  return CREDENTIALS.value;
}

HealthSnapshot snapshot_of(const HealthReading& r, std::optional<uint64_t> now) {
  uint64_t last = r.last_scan_ok_at_ms;
  bool fresh = !now || (*now > last ? *now - last : 0) <= kFreshMs;
  HealthSnapshot s;
  if (last != 0) s.last_scan_at_ms = last;
  if (r.displays <= std::numeric_limits<uint32_t>::max())
    s.displays = static_cast<uint32_t>(r.displays);
  s.unreadable_processes = r.unreadable_processes;
  s.scanner_ok = fresh && r.scanner == state::health::Scanner::Ok && last != 0;
  s.hook_ok = r.hook == state::health::Hook::Installed;
  return s;
}

HealthSnapshot take_snapshot() {
  namespace h = state::health;
  HealthReading r;
  r.last_scan_ok_at_ms = h::last_scan_ok_at_ms();
  r.displays = h::displays();
  r.scanner = h::scanner();
  auto now = now_ms();
  r.unreadable_processes = h::unreadable_processes();
  r.hook = h::hook();
  return snapshot_of(r, now);
}

BeatPayload build_payload(const std::string& session_id, const HealthSnapshot& health,
                          std::optional<std::string> binary_hash, bool exiting) {
  return BeatPayload{
      .session_id = session_id,
      .mode = std::string(state::mode::wire_name(state::mode::current())),
      .binary_hash = std::move(binary_hash),
      .version = std::string(settings::APP_VERSION),
      .platform = std::string(settings::PLATFORM_NAME),
      .scanner_ok = health.scanner_ok,
      .last_scan_at = health.last_scan_at_ms,
      .unreadable_processes = health.unreadable_processes,
      .hook_ok = health.hook_ok,
      .displays = health.displays,
      .exiting = exiting,
  };
}

std::string to_json(const BeatPayload& p) {
  auto opt = [](const auto& v) -> shell::OrderedJson {
    if (!v) return nullptr;
    return *v;
  };
  shell::OrderedJson j;
  j["sessionId"] = p.session_id;
  j["mode"] = p.mode;
  j["binaryHash"] = opt(p.binary_hash);
  j["version"] = p.version;
  j["platform"] = p.platform;
  j["scannerOk"] = p.scanner_ok;
  j["lastScanAt"] = opt(p.last_scan_at);
  j["unreadableProcesses"] = p.unreadable_processes;
  j["hookOk"] = p.hook_ok;
  j["displays"] = opt(p.displays);
  j["exiting"] = p.exiting;
  return shell::compact_text(j);
}

std::expected<uint16_t, std::string> send(const Credentials& creds,
                                          std::chrono::milliseconds timeout, bool exiting) {
  HealthSnapshot health = take_snapshot();
  std::optional<std::string> hash;
  if (auto digest = lockdown::protection::binary_digest()) hash = std::move(*digest);
  BeatPayload payload = build_payload(creds.session_id, health, std::move(hash), exiting);

  auto client = net::https::Client::create(timeout);
  if (!client) return std::unexpected("client: " + client.error());
  net::https::Request request{
      .method = net::https::Method::Post,
      .url = server_origin.get() + std::string(kPath),
      .headers = {{"x-session-token", creds.session_token}},
      .json_body = to_json(payload),
  };
  auto response = client->send(request);
  if (!response) return std::unexpected("send: " + response.error());
  return response->status;
}

void beat_loop() {
  try {
    run_loop();
  } catch (...) {
    LOOP_RUNNING.store(false);  // a dead task must not keep later arms from starting one
    throw;
  }
}

void send_exit_beat_blocking() {
  if (state::mode::current() != state::mode::Mode::Exam) return;
  auto creds = credentials();
  if (!creds) return;
  // The outer bound starts before the beat takes its snapshot.
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + kExitBound;
  struct Ended {
    std::expected<uint16_t, std::string> sent;
    Clock::time_point at;
  };
  auto beat = runtime::spawn([c = std::move(*creds)] {
    auto sent = send(c, kExitClientTimeout, true);
    return Ended{std::move(sent), Clock::now()};
  });
  auto outcome = beat.join_for(deadline - Clock::now());
  // On a busy machine this thread may wake after the bound, when the beat's own time-out (which
  // started later) has ended it too: a beat that ended after the bound still timed out.
  if (!outcome || (*outcome && (*outcome)->at > deadline)) {
    log_line("[native-heartbeat] battement de sortie: timeout");
    return;
  }
  if (!*outcome) {  // the beat could not start, or panicked
    log_line("[native-heartbeat] battement de sortie échoué: " + outcome->error());
    return;
  }
  const auto& sent = (*outcome)->sent;
  if (sent)
    log_line("[native-heartbeat] battement de sortie: HTTP " + std::to_string(*sent));
  else
    log_line("[native-heartbeat] battement de sortie échoué: " + sent.error());
}

#if VX_TEST_SEAMS
namespace testing {
void set_credentials(std::optional<Credentials> credentials) {
  std::lock_guard lock(CREDENTIALS.mutex);
  CREDENTIALS.value = std::move(credentials);
}
}  // namespace testing
#endif

}  // namespace lockdown::native_heartbeat
