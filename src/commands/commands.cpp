#include "commands/commands.h"

#include <string_view>

#include "commands/args.h"
#include "commands/exam.h"
#include "lockdown/protection/protection.h"
#include "base/settings.h"
#include "lockdown/anti_capture/macos.h"
#include "lockdown/native_heartbeat/native_heartbeat.h"

namespace commands {
namespace {

using Outcome = shell::Result<shell::Json>;
using Body = Outcome (*)(shell::AppHandle& app, std::string_view command,
                         const shell::Payload& payload);

// A command that produces nothing answers JSON null.
Outcome nothing(const shell::Status& status) {
  if (!status) return std::unexpected(status.error());
  return shell::Json();
}

Outcome run_focus_window(shell::AppHandle& app, std::string_view, const shell::Payload&) {
  return nothing(focus_window(app));
}

Outcome run_enter_exam_mode(shell::AppHandle& app, std::string_view command,
                            const shell::Payload& payload) {
  auto req = args::read_enter_exam(command, "req", payload);
  if (!req) return std::unexpected(req.error());
  return nothing(enter_exam_mode(app, *req));
}

Outcome run_exit_exam_mode(shell::AppHandle& app, std::string_view command,
                           const shell::Payload& payload) {
  auto req = args::read_exit_exam(command, "req", payload);
  if (!req) return std::unexpected(req.error());
  return nothing(exit_exam_mode(app, *req));
}

Outcome run_arm_native_heartbeat(shell::AppHandle&, std::string_view command,
                                 const shell::Payload& payload) {
  auto req = args::read_arm_heartbeat(command, "req", payload);
  if (!req) return std::unexpected(req.error());
  return nothing(lockdown::native_heartbeat::arm(req->session_id, req->session_token));
}

Outcome run_set_capture_allowed(shell::AppHandle& app, std::string_view command,
                                const shell::Payload& payload) {
  auto allowed = args::read_bool(command, "allowed", payload);
  if (!allowed) return std::unexpected(allowed.error());
  return nothing(set_capture_allowed(app, *allowed));
}

// The scanner's listing and closing and the device identity are not part of this build yet.
Outcome run_not_implemented(shell::AppHandle&, std::string_view, const shell::Payload&) {
  return std::unexpected(std::string("not_implemented"));
}

struct Command {
  std::string_view name;
  Body body;
};

// Commands without an argument never look at their payload.
constexpr Command COMMANDS[] = {
    {"focus_window", run_focus_window},
    {"enter_exam_mode", run_enter_exam_mode},
    {"exit_exam_mode", run_exit_exam_mode},
    {"arm_native_heartbeat", run_arm_native_heartbeat},
    {"set_capture_allowed", run_set_capture_allowed},
    {"list_forbidden_apps", run_not_implemented},
    {"close_forbidden_apps", run_not_implemented},
    {"attestation_context", run_not_implemented},
};

}  // namespace

bool invoke_handler(shell::AppHandle& app, shell::Invoke& call) {
  for (const Command& command : COMMANDS) {
    if (call.command != command.name) continue;
    Outcome outcome = command.body(app, command.name, call.payload);
    if (outcome)
      call.responder.resolve(*outcome);
    else
      call.responder.reject(std::move(outcome.error()));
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
  nlohmann::ordered_json json;
  json["device_id"] = context.device_id;
  json["binary_hash"] = context.binary_hash;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace commands
