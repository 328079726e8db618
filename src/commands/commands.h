// The native command surface: the eight commands the page calls.
#pragma once

#include <string>

#include "shell/shell.h"

namespace commands {

// The shell's command handler: true when the name is one of the eight (the call is then
// settled), false otherwise.
bool invoke_handler(shell::AppHandle& app, shell::Invoke& call);

shell::Status focus_window(shell::AppHandle& app);
shell::Status set_capture_allowed(shell::AppHandle& app, bool allowed);

// The answer of "attestation_context".
struct AttestationContext {
  std::string device_id;
  std::string binary_hash;
};

// Pairs the device identity with the executable's integrity digest; the digest's error text
// when there is none.
shell::Result<AttestationContext> attestation_context(std::string device_id);
// Compact JSON, "device_id" then "binary_hash".
std::string to_json(const AttestationContext& context);

}  // namespace commands
