/*
 * Builds a violation record stamped with the current wall-clock time in milliseconds. It logs the
 * record's debug form and emits it to every page's listeners.
 */
#include "state/violations/violations.h"

#include "base/log.h"
#include "sys/text.h"

namespace state::violations {
namespace {

// Prepends the last digit until nothing is left: 1205 prepends 5, 0, 2, 1, giving "1205".
std::string decimal(uint128 n) {
  if (n == 0) return "0";
  std::string digits;
  while (n > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return digits;
}

}  // namespace

shell::OrderedJson to_json(const ServerViolation& v) {
  constexpr uint128 kMax = UINT64_MAX;
  // Clamps to UINT64_MAX so the JSON number fits in 64 bits; debug_form prints the unclamped
  // value.
  auto ms = static_cast<uint64_t>(v.timestamp_ms > kMax ? kMax : v.timestamp_ms);
  return shell::OrderedJson{{"kind", v.kind}, {"message", v.message}, {"timestamp_ms", ms}};
}

std::string debug_form(const ServerViolation& v) {
  return "ServerViolation { kind: " + sys::debug_quoted(v.kind) +
         ", message: " + sys::debug_quoted(v.message) +
         ", timestamp_ms: " + decimal(v.timestamp_ms) + " }";
}

uint128 millis_since_epoch(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // A time before the epoch gives 0.
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Whole seconds times 1000 plus the remaining nanoseconds over 1000000: 2.5 s gives 2000 + 500 =
  // 2500.
  return static_cast<uint128>(secs.count()) * 1000 + static_cast<uint128>(nanos.count()) / 1000000;
}

void push_native_violation(shell::AppHandle& app, const std::string& kind,
                           const std::string& message) {
  ServerViolation v{kind, message, millis_since_epoch(std::chrono::system_clock::now())};
  base::log_line("[lockdown] violation " + debug_form(v));
  (void)app.emit(VIOLATION_EVENT, to_json(v));
}

}  // namespace state::violations
