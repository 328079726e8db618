#include "commands/worker.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace commands::worker {
namespace {

// A call waiting for the next run of its command.
struct Call {
  shell::Responder responder;
  shell::WeakAppHandle app;
};

struct Queue {
  std::condition_variable wake;
  std::vector<Call> waiting;  // in call order
  bool served = false;        // a thread runs this queue's command
};

// Every worker row's queue. Never destroyed: a worker may outlive the statics.
struct Workers {
  std::mutex mutex;
  std::map<const Command*, Queue> queues;
  bool ending = false;            // raised by the test builds' stop alone (below)
  std::condition_variable ended;  // a worker has returned
};

Workers& workers() {
  static Workers* all = new Workers;
  return *all;
}

// One run of the command's body for `calls`, settled in call order with its outcome. The
// application is let go before the answers. Without any caller's application nothing runs: the
// responders, dropped unsettled, reject their calls to a loop that is gone.
void run(const Command& command, std::vector<Call> calls) {
  std::optional<shell::AppHandle> app;
  for (const Call& call : calls)
    if ((app = call.app.lock())) break;
  if (!app) return;
  Outcome outcome = std::unexpected(std::string());
  try {
    outcome = command.worker_body(*app);
  } catch (...) {
    outcome = std::unexpected(runtime::absorb_panic(std::current_exception()));
  }
  app.reset();
  for (size_t i = 0; i + 1 < calls.size(); ++i) settle(calls[i].responder, outcome);
  settle(calls.back().responder, std::move(outcome));
}

// A worker's thread: takes every waiting call at once and runs the body for them outside the
// lock, again and again. Returns only once `ending` is raised and no call waits.
void serve(const Command& command, Queue& queue) {
  Workers& all = workers();
  std::unique_lock lock(all.mutex);
  for (;;) {
    queue.wake.wait(lock, [&] { return !queue.waiting.empty() || all.ending; });
    if (queue.waiting.empty()) break;
    std::vector<Call> calls = std::exchange(queue.waiting, {});
    lock.unlock();
    try {
      run(command, std::move(calls));
    } catch (...) {
      (void)runtime::absorb_panic(std::current_exception());
    }
    lock.lock();
  }
  queue.served = false;
  all.ended.notify_all();
}

}  // namespace

base::Status enqueue(const Command& command, const shell::AppHandle& app,
                     shell::Responder responder) {
  Workers& all = workers();
  std::lock_guard lock(all.mutex);
  Queue& queue = all.queues[&command];
  if (!queue.served) {
    auto started = runtime::spawn_named(std::string(command.name),
                                        [&command, &queue] { serve(command, queue); });
    if (!started) return std::unexpected(std::move(started.error()));
    queue.served = true;
  }
  queue.waiting.push_back({std::move(responder), shell::WeakAppHandle(app)});
  queue.wake.notify_one();
  return {};
}

}  // namespace commands::worker

#if VX_TEST_SEAMS
// `ending` stays raised for the whole wait, so that a worker started meanwhile returns too.
bool commands::testing::stop_workers(std::chrono::steady_clock::duration timeout) {
  auto& all = worker::workers();
  std::unique_lock lock(all.mutex);
  all.ending = true;
  for (auto& [command, queue] : all.queues) queue.wake.notify_one();
  const bool stopped = all.ended.wait_for(lock, timeout, [&] {
    for (const auto& [command, queue] : all.queues)
      if (queue.served) return false;
    return true;
  });
  all.ending = false;
  return stopped;
}
#endif
