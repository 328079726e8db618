// The command workers: one thread per worker command, named after it, that takes the command's
// calls from a queue one after another, in the order they were queued.
//
// Threading: safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace commands::worker {

using Job = std::move_only_function<void()>;

// Queues `job` on the worker named `name`, starting that worker when none serves the name yet;
// it then lives for the rest of the process, blocked on its queue when idle. A job that throws is
// reported by the panic hook and the worker goes on with the next one. The error is the system's
// text when the worker's thread cannot be started: the job is dropped unrun, and the next call
// tries again.
base::Status enqueue(std::string_view name, Job job);

}  // namespace commands::worker
