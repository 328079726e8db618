/*
 * Panics are reported through one hook, kept behind a mutex and put back to the default report
 * whenever it is taken or cleared. panic() runs the hook and then throws Panic, and absorb_panic
 * runs it only for other exceptions, so each failure is reported once. Every thread start goes
 * through start_thread, which names the thread and runs the body. In test builds each start is
 * also recorded under a rising number until its captures are destroyed, so TaskWatch can wait for
 * the starts made after it.
 */
#include "runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/threads.h"

namespace runtime {
namespace {

void default_report(const PanicInfo& info) {
  base::log_line("thread '" + (info.thread.empty() ? std::string("<unnamed>") : info.thread) +
                 "' panicked: " + info.message);
}

// The mutex and the hook are function-local statics, so they exist on first use whatever the order
// of static initialization.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook = default_report;
  return hook;
}

// Empty on every thread until set_thread_name is called on it.
thread_local std::string t_name;

#if VX_TEST_SEAMS
std::atomic<int> g_refused_starts{0};

// The tasks not yet ended, by number in start order. Never destroyed: a detached task may end
// after the statics are gone.
struct Tasks {
  std::mutex mutex;
  std::condition_variable ended;
  uint64_t next = 0;
  std::set<uint64_t> running;
};
Tasks& tasks() {
  static Tasks* t = new Tasks;
  return *t;
}
uint64_t task_started() {
  std::lock_guard lock(tasks().mutex);
  uint64_t id = tasks().next++;
  tasks().running.insert(id);
  return id;
}
void task_ended(uint64_t id) {
  std::lock_guard lock(tasks().mutex);
  tasks().running.erase(id);
  tasks().ended.notify_all();
}
#else
uint64_t task_started() { return 0; }
void task_ended(uint64_t) {}
#endif

}  // namespace

// The default stays in the slot, so a later panic is still reported.
PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  hook_slot() = default_report;
  return previous ? previous : PanicHook(default_report);
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = hook ? std::move(hook) : PanicHook(default_report);
}

// The hook is copied under the lock and called outside it, so a hook that sets or takes the hook
// does not block on the mutex.
void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  hook(info);
}

void panic(std::string message) {
  run_panic_hook({message, t_name});
  throw Panic(std::move(message));
}

// A Panic was already reported by panic(); any other exception is reported here, once.
std::string absorb_panic(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return p.what();
  } catch (const std::exception& e) {
    run_panic_hook({e.what(), t_name});
    return e.what();
  } catch (...) {
    run_panic_hook({"unknown exception", t_name});
    return "unknown exception";
  }
}

// The kernel name of the process's main thread is the process's own name (what process listings
// show), so that thread keeps its name in t_name only.
void set_thread_name(std::string name) {
  // An empty name leaves the kernel name as it is; the kernel keeps at most 15 bytes plus the
  // terminator.
  if (!name.empty() && !base::is_main_thread()) {
    std::string kernel_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
  }
  t_name = std::move(name);
}

const std::string& thread_name() { return t_name; }

namespace detail {

std::expected<void, std::string> start_thread(std::string name, std::function<void()> body) {
#if VX_TEST_SEAMS
  // The count is lowered only while it is above zero. With a count of 2, the first two starts fail
  // and the third sees 0 and goes on.
  int left = g_refused_starts.load();
  while (left > 0 && !g_refused_starts.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) return std::unexpected(os_error(EAGAIN));
#endif
  // The number is taken before the thread exists, so a watch made earlier already waits for it.
  const uint64_t id = task_started();
  try {
    std::thread([name = std::move(name), body = std::move(body), id]() mutable {
      set_thread_name(std::move(name));
      body();
      body = nullptr;  // what the task captured goes before its end is told
      task_ended(id);
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    // No thread was created, so the number is dropped here, or a watch would wait for it until its
    // time-out.
    task_ended(id);
    return std::unexpected(os_error(e.code().value()));
  }
}

}  // namespace detail

std::expected<void, std::string> spawn_named(std::string name, std::function<void()> body) {
  // An exception escaping a std::thread body would call std::terminate; here it is reported and
  // only this thread ends.
  return detail::start_thread(std::move(name), [body = std::move(body)] {
    try {
      body();
    } catch (...) {
      (void)absorb_panic(std::current_exception());
    }
  });
}

void sleep_for(Duration d) {
  // An unnamed thread matches a hold whose thread name is empty.
  if (const auto& held = sleep_hold.get(); held.hold && held.thread == t_name) return held.hold(d);
  std::this_thread::sleep_for(d);
}

std::string os_error(int err) {
  char buf[256];
  // The returned pointer is used, since it may point to a fixed text rather than into buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

#if VX_TEST_SEAMS
void testing::refuse_thread_starts(int count) { g_refused_starts.store(count); }

testing::TaskWatch::TaskWatch() {
  std::lock_guard lock(tasks().mutex);
  first_ = tasks().next;
}

bool testing::TaskWatch::wait_ended(Duration timeout) const {
  std::unique_lock lock(tasks().mutex);
  // Numbers below first_ are ignored. With first_ 5 and {3, 6} running, it waits for 6 only.
  return tasks().ended.wait_for(
      lock, timeout, [&] { return tasks().running.lower_bound(first_) == tasks().running.end(); });
}
#endif

}  // namespace runtime
