// Asynchronous run time: detached tasks, awaited tasks, named threads, sleeps, time-outs and
// panics (a fatal programming error that ends the failing task after a report).
//
// Threading: every function here is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/tunable.h"

namespace runtime {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// ---- Panics -------------------------------------------------------------------------------

struct PanicInfo {
  std::string message;
  std::string thread;  // the failing thread's name, empty when unnamed
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook runs on the failing thread before the task ends. The default hook prints
// "thread '{name}' panicked: {message}" on standard error.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
void run_panic_hook(const PanicInfo& info);

// Thrown by panic() after the hook has run; whatever catches it only has to end the task.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

// Turns a caught exception into its panic description, running the hook for exceptions that
// did not come through panic().
std::string absorb_panic(std::exception_ptr error);

// Names the calling thread for panic reports ("main" for the process's main thread). Other
// threads also get the name (its first 15 bytes) in the kernel; the main thread does not, since
// that would rename the process.
void set_thread_name(std::string name);
const std::string& thread_name();

// ---- Tasks --------------------------------------------------------------------------------

template <class T>
class Task {
 public:
  using Outcome = std::expected<T, std::string>;
  Task() = default;
  explicit Task(std::future<Outcome> future) : future_(std::move(future)) {}

  // Waits for the end of the task: its value, or the description of the panic that ended it.
  Outcome join() { return future_.get(); }

  // Waits at most `timeout`; nothing when the task is still running.
  std::optional<Outcome> join_for(Duration timeout) {
    if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

  bool valid() const { return future_.valid(); }

 private:
  std::future<Outcome> future_;
};

namespace detail {
std::expected<void, std::string> start_thread(std::string name, std::function<void()> body);
}

// Starts `fn` on a worker; the returned task yields its result or its panic description.
template <class F, class T = std::invoke_result_t<F>>
Task<T> spawn(F fn) {
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = promise->get_future();
  auto started = detail::start_thread({}, [promise, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        promise->set_value({});
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_value(std::unexpected(absorb_panic(std::current_exception())));
    }
  });
  if (!started) promise->set_value(std::unexpected(started.error()));
  return Task<T>(std::move(future));
}

// Starts `fn` on a worker and forgets it. A panic is reported by the hook and ends the task.
// The error is the system's text when no worker could be started.
template <class F>
std::expected<void, std::string> spawn_detached(F fn) {
  return detail::start_thread({}, [fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
      (void)absorb_panic(std::current_exception());
    }
  });
}

// Starts a detached named thread; the error is the system's text when it cannot be created.
std::expected<void, std::string> spawn_named(std::string name, std::function<void()> body);

// Sleeps the calling thread.
void sleep_for(Duration d);

// On the threads named `thread`, sleep_for(d) calls `hold(d)` in place of sleeping. Only a test
// build sets one.
struct SleepHold {
  std::string thread;
  std::function<void(Duration)> hold;
};
inline base::Tunable<SleepHold> sleep_hold{{}};

// Runs `fn` on a worker and waits at most `timeout` for it; "timeout" when it has not finished
// (the worker then goes on alone and its result is dropped).
template <class F, class T = std::invoke_result_t<F>>
std::expected<T, std::string> block_on(F fn, Duration timeout) {
  auto task = spawn(std::move(fn));
  auto outcome = task.join_for(timeout);
  if (!outcome) return std::unexpected(std::string("timeout"));
  return std::move(*outcome);
}

// A system error in message form: "{description} (os error {n})".
std::string os_error(int err);

#if VX_TEST_SEAMS
namespace testing {
// Test builds only: the next `count` thread starts fail as the system fails them when it has no
// room for another thread (EAGAIN), whichever thread asks.
void refuse_thread_starts(int count);

// Test builds only: the tasks (spawn, spawn_detached, spawn_named, block_on) started from its
// making on, so that a test can wait for the end of the detached ones it caused.
class TaskWatch {
 public:
  TaskWatch();
  // Waits at most `timeout` until every task started since this watch was made has ended: its
  // body has returned and what it captured is destroyed. True when none is left.
  bool wait_ended(Duration timeout) const;

 private:
  uint64_t first_;
};
}  // namespace testing
#endif

}  // namespace runtime
