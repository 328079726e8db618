// Checks of the threading contract: an entry point that must run on one thread says so with
// VX_ASSERT_ON_THREAD; debug and test builds end the process when it is called elsewhere, release
// builds compile the check out.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace base {

// Whether the calling thread is the process's main thread (its thread id is the process id).
inline bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

[[noreturn]] inline void thread_contract_broken(const char* where, const char* thread) {
  std::fprintf(stderr, "threading contract broken: %s runs on %s only\n", where, thread);
  std::fflush(stderr);
  std::abort();
}

}  // namespace base

#ifdef NDEBUG
#define VX_ASSERT_ON_THREAD(on_it, thread) ((void)0)
#else
#define VX_ASSERT_ON_THREAD(on_it, thread) \
  ((on_it) ? (void)0 : ::base::thread_contract_broken(__func__, thread))
#endif
