#include "commands/commands.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "base/settings.h"
#include "commands/args.h"
#include "commands/exam.h"
#include "commands/worker.h"
#include "lockdown/anti_capture/macos.h"
#include "lockdown/native_heartbeat/native_heartbeat.h"
#include "lockdown/process_scanner/process_scanner.h"
#include "lockdown/protection/protection.h"
#include "lockdown/token/token.h"

namespace commands {
namespace {

// A body's result as the call's answer: null for a body that produces nothing, otherwise its
// value's compact JSON (`to_json`); its error as it is.
template <class R>
Outcome answer(R result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_same_v<R, shell::Status>)
    return "null";
  else
    return to_json(*result);
}

// A body that takes no argument, called with the application when it needs one.
template <auto body>
Outcome on_worker(shell::AppHandle& app) {
  if constexpr (std::is_invocable_v<decltype(body), shell::AppHandle&>)
    return answer(body(app));
  else
    return answer(body());
}

// The same on the UI thread: the payload is never looked at.
template <auto body>
Outcome without_argument(shell::AppHandle& app, const Command&, const shell::Payload&) {
  return on_worker<body>(app);
}

// `read` takes the command's argument from the payload (its refusal is the call's error), then
// `body` runs with it.
template <auto read, auto body>
Outcome with_argument(shell::AppHandle& app, const Command& command,
                      const shell::Payload& payload) {
  auto argument = read(command.name, command.argument, payload);
  if (!argument) return std::unexpected(argument.error());
  return answer(body(app, *argument));
}

shell::Status arm_heartbeat(shell::AppHandle&, const ArmHeartbeatRequest& req) {
  return lockdown::native_heartbeat::arm(req.session_id, req.session_token);
}

// The device identity, then the digest.
shell::Result<AttestationContext> attest() {
  return attestation_context(lockdown::token::device_id_public());
}

// The application's native commands. The manifest's permissions and the dispatch come from here.
constexpr Command COMMANDS[] = {
    {"focus_window", "", without_argument<focus_window>},
    {"enter_exam_mode", "req", with_argument<args::read_enter_exam, enter_exam_mode>},
    {"exit_exam_mode", "req", with_argument<args::read_exit_exam, exit_exam_mode>},
    {"arm_native_heartbeat", "req", with_argument<args::read_arm_heartbeat, arm_heartbeat>},
    {"set_capture_allowed", "allowed", with_argument<args::read_bool, set_capture_allowed>},
    {"list_forbidden_apps", on_worker<lockdown::process_scanner::list_forbidden>},
    // One closing at a time, as when every call ran on the UI thread: a run lists only after the
    // previous run's kills, so that it never signals a pid that those kills have already freed.
    {"close_forbidden_apps", on_worker<lockdown::process_scanner::close_forbidden>},
    {"attestation_context", on_worker<attest>},
};

}  // namespace

void settle(const shell::Responder& responder, Outcome outcome) {
  if (outcome)
    responder.resolve_json_text(std::move(*outcome));
  else
    responder.reject(std::move(outcome.error()));
}

std::string Command::permission() const {
  std::string id = "allow-" + std::string(name);
  std::ranges::replace(id, '_', '-');
  return id;
}

std::span<const Command> table() { return COMMANDS; }

bool invoke_handler(shell::AppHandle& app, shell::Invoke& call) {
  return invoke_from(COMMANDS, app, call);
}

bool invoke_from(std::span<const Command> commands, shell::AppHandle& app, shell::Invoke& call) {
  for (const Command& command : commands) {
    if (call.command != command.name) continue;
    if (command.thread == Thread::Ui) {
      settle(call.responder, command.body(app, command, call.payload));
    } else if (auto queued = worker::enqueue(command, app, call.responder); !queued) {
      call.responder.reject(std::move(queued.error()));
    }
    return true;
  }
  return false;
}

shell::Status focus_window(shell::AppHandle& app) {
  auto window = app.get_window(settings::MAIN_WINDOW);
  if (!window) return std::unexpected(std::string("no_main_window"));
  auto focused = window->set_focus();
  if (!focused) return std::unexpected("runtime error: " + focused.error());
  return {};
}

shell::Status set_capture_allowed(shell::AppHandle& app, bool allowed) {
  auto window = app.get_window(settings::MAIN_WINDOW);
  if (!window) return std::unexpected(std::string("no_main_window"));
  return lockdown::anti_capture::macos::set_sharing(*window, !allowed);
}

shell::Result<AttestationContext> attestation_context(std::string device_id) {
  auto digest = lockdown::protection::binary_digest();
  if (!digest) return std::unexpected(digest.error());
  return AttestationContext{std::move(device_id), std::move(*digest)};
}

std::string to_json(const AttestationContext& context) {
  shell::OrderedJson json;
  json["device_id"] = context.device_id;
  json["binary_hash"] = context.binary_hash;
  return shell::compact_text(json);
}

}  // namespace commands
