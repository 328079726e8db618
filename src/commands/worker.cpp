#include "commands/worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "runtime/runtime.h"

namespace commands::worker {
namespace {

struct Queue {
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool served = false;  // a thread takes this queue's jobs
#if VX_TEST_SEAMS
  bool ending = false;  // the test stop: the thread returns once the queue is empty
#endif
};

// Every worker's queue, by name. Never destroyed: a worker may outlive the statics.
struct Workers {
  std::mutex mutex;
  std::map<std::string, Queue, std::less<>> queues;
#if VX_TEST_SEAMS
  std::condition_variable ended;
  int threads = 0;  // worker threads not yet ended
#endif
};

Workers& workers() {
  static Workers* all = new Workers;
  return *all;
}

bool ending(const Queue& queue) {
#if VX_TEST_SEAMS
  return queue.ending;
#else
  (void)queue;
  return false;
#endif
}

// A worker's thread: runs the queue's jobs in order, each outside the lock; what a job holds goes
// before the next one is taken. Returns only in test builds, once stopped with an empty queue.
void serve(Queue& queue) {
  Workers& all = workers();
  std::unique_lock lock(all.mutex);
  for (;;) {
    queue.wake.wait(lock, [&] { return !queue.jobs.empty() || ending(queue); });
    if (queue.jobs.empty()) break;
    {
      Job job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        (void)runtime::absorb_panic(std::current_exception());
      }
    }
    lock.lock();
  }
  queue.served = false;
#if VX_TEST_SEAMS
  queue.ending = false;
  --all.threads;
  all.ended.notify_all();
#endif
}

}  // namespace

base::Status enqueue(std::string_view name, Job job) {
  Workers& all = workers();
  std::lock_guard lock(all.mutex);
  auto found = all.queues.find(name);
  if (found == all.queues.end()) found = all.queues.try_emplace(std::string(name)).first;
  Queue& queue = found->second;
  if (!queue.served) {
    auto started = runtime::spawn_named(std::string(name), [&queue] { serve(queue); });
    if (!started) return std::unexpected(std::move(started.error()));
    queue.served = true;
#if VX_TEST_SEAMS
    ++all.threads;
#endif
  }
  queue.jobs.push_back(std::move(job));
  queue.wake.notify_one();
  return {};
}

}  // namespace commands::worker

#if VX_TEST_SEAMS
bool commands::testing::stop_workers(std::chrono::steady_clock::duration timeout) {
  auto& all = worker::workers();
  std::unique_lock lock(all.mutex);
  for (auto& [name, queue] : all.queues) {
    if (!queue.served) continue;
    queue.ending = true;
    queue.wake.notify_one();
  }
  return all.ended.wait_for(lock, timeout, [&] { return all.threads == 0; });
}
#endif
