// The command workers: one thread per worker row, named after its command, that answers the
// command's calls in runs of its body. A run settles every call waiting when it starts, in call
// order, with the run's value or error text; calls that come during a run wait for the next one.
//
// Threading: safe from any thread.
#pragma once

#include "base/result.h"
#include "commands/commands.h"
#include "shell/shell.h"

namespace commands::worker {

// Queues a call of `command`, a worker row, on the row's worker, starting the worker when it has
// none yet; it then lives for the rest of the process, blocked on its queue when idle. A waiting
// call holds its responder and a weak handle of `app`, nothing else: a run takes the application
// around the body alone (from the first of its calls whose application is still there), and a
// run none of whose applications is left runs nothing, its responders rejected unheard. A body
// that throws settles its run's calls with the panic's description, reported by the panic hook,
// and the worker goes on. The error is the system's text when the worker's thread cannot be
// started: the call is not queued, and the next call tries again.
base::Status enqueue(const Command& command, const shell::AppHandle& app,
                     shell::Responder responder);

}  // namespace commands::worker
