// The native command surface: the eight commands the page calls.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace commands {

struct Command;
// A command's outcome: the JSON text the page receives (keys in the order they were written in),
// or the error the call is rejected with.
using Outcome = shell::Result<std::string>;
// Reads the command's argument, if it takes one, and runs the command.
using Body = Outcome (*)(shell::AppHandle& app, const Command& command,
                         const shell::Payload& payload);

// Where a command's body runs. Ui: on the UI thread, settled before the handler returns. Worker:
// on the command's worker, a thread named after the command that takes the command's calls from a
// queue one after another, in call order, and settles each when its body ends (the shell delivers
// the answer on the UI thread). The handler only queues the call and returns at once, so a body
// that waits for a system tool never holds up the window, the page or other commands' calls. The
// worker starts at the command's first call and lives until the process ends, idle on its queue.
// A worker body must be safe from any thread and reaches the window only through the thread-safe
// shell API.
enum class Thread { Ui, Worker };

// One native command: its name, the key of its JSON argument ("" when it takes none), the thread
// its body runs on and its body. Its permission identifier is "allow-" and the name with every
// "_" as "-".
struct Command {
  std::string_view name;
  std::string_view argument;
  Thread thread;
  Body body;
  std::string permission() const;
};

// The eight native commands, in one table.
std::span<const Command> table();

// The shell's command handler: true when the name is one of the table's (the call is then
// settled, or will be by its worker), false otherwise.
bool invoke_handler(shell::AppHandle& app, shell::Invoke& call);

// invoke_handler over another table (its entries must outlive the calls queued on their workers).
// Worker rows of the same name, in any table, share one worker. A worker body's panic settles the
// call with the panic's description; when the command's worker cannot be started the call is
// rejected with the system's text, and the next call tries again.
bool invoke_from(std::span<const Command> commands, shell::AppHandle& app, shell::Invoke& call);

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

#if VX_TEST_SEAMS
namespace testing {
// Test builds only: every command worker ends once its queue is empty (the calls queued on it
// run first; a later call starts its worker afresh); waits at most `timeout` for their threads to
// end. True when none is left.
bool stop_workers(std::chrono::steady_clock::duration timeout);
}  // namespace testing
#endif

}  // namespace commands
