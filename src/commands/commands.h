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
// A UI row's body: reads the command's argument, if it takes one, and runs the command.
using Body = Outcome (*)(shell::AppHandle& app, const Command& command,
                         const shell::Payload& payload);
// A worker row's body. It has no payload to read: one run answers every call that waits for it.
using WorkerBody = Outcome (*)(shell::AppHandle& app);

// Where a command's body runs. Ui: on the UI thread, settled before the handler returns. Worker:
// on the command's worker, a thread named after the command (src/commands/worker.h). The handler
// only queues the call and returns at once, so a body that waits for a system tool never holds
// up the window, the page or other commands' calls. Each run of the body settles every call of
// the command waiting when it starts, with the same value or error text, in call order; a call
// that comes during a run waits for the next one, so that no call waits longer than two runs
// whatever the backlog. One run at a time per command. The worker starts at the command's first
// call and lives until the process ends, idle on its queue. A worker body must be safe from any
// thread and reaches the window only through the thread-safe shell API.
enum class Thread { Ui, Worker };

// One native command: its name, the key of its JSON argument ("" when it takes none), the thread
// its body runs on and its body. Its permission identifier is "allow-" and the name with every
// "_" as "-".
struct Command {
  // A row whose body runs on the UI thread.
  constexpr Command(std::string_view name, std::string_view argument, Body body)
      : name(name), argument(argument), thread(Thread::Ui), body(body) {}
  // A row whose body runs on the command's worker: it takes no argument, since the run that
  // answers a call answers the others waiting with it.
  constexpr Command(std::string_view name, WorkerBody body)
      : name(name), thread(Thread::Worker), worker_body(body) {}

  const std::string_view name;
  const std::string_view argument;
  const Thread thread;
  const Body body = nullptr;               // Ui rows
  const WorkerBody worker_body = nullptr;  // Worker rows
  std::string permission() const;
};

// The eight native commands, in one table.
std::span<const Command> table();

// The shell's command handler: true when the name is one of the table's (the call is then
// settled, or will be by its worker), false otherwise.
bool invoke_handler(shell::AppHandle& app, shell::Invoke& call);

// invoke_handler over another table (its entries must outlive the calls queued on their workers).
// Each worker row has a worker of its own. A worker body's panic settles the calls of its run
// with the panic's description; when the command's worker cannot be started the call is rejected
// with the system's text, and the next call tries again.
bool invoke_from(std::span<const Command> commands, shell::AppHandle& app, shell::Invoke& call);

// Settles a call with an outcome: its JSON text as it is, or its error.
void settle(const shell::Responder& responder, Outcome outcome);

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
// Test builds only: every command worker ends once no call waits for it (the calls queued on it
// are answered first), those started while it waits too; waits at most `timeout` for their
// threads to end. True when none is left. A later call starts its worker afresh.
bool stop_workers(std::chrono::steady_clock::duration timeout);
}  // namespace testing
#endif

}  // namespace commands
