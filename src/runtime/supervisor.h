// Supervised loops: a loop body run on a task of its own and started afresh a delay after each
// end, for background watchers that must outlive their faults.
//
// In test builds each LoopGroup can be stopped: its loops and supervisors return at their next
// wake-up, and stop() waits for them. In production a group holds nothing and a loop only sleeps.
//
// Threading: everything here is safe from any thread; sleep() and supervise() block the caller.
#pragma once

#include <functional>

#include "base/tunable.h"
#include "runtime/runtime.h"

#if VX_TEST_SEAMS
#include <cstdint>
#endif

namespace runtime {

// A loop's wait between passes and its supervisor's wait before a restart.
struct LoopTiming {
  Duration period;
  Duration restart;
};

// The loops of one feature and their supervisors; one static group per feature. In test builds
// its state is never freed, so that a detached supervisor may outlive the group itself.
class LoopGroup {
 public:
  explicit LoopGroup(LoopTiming built_in);

  base::Tunable<LoopTiming> timing;

#if VX_TEST_SEAMS
  // Makes every loop and supervisor of this group started so far return at its next wake-up,
  // and waits at most `timeout` for them to end; true when none is left. Later ones run on.
  // Other groups are not touched.
  bool stop(Duration timeout);

 private:
  friend class Lifetime;
  struct State;
  State* state_;
#endif
};

// A loop's or a supervisor's membership of its group while it exists. In test builds it belongs
// to the group's generation at its creation (a copy: to that of the original) and counts as alive
// for stop(); in production it only sleeps.
class Lifetime {
 public:
#if VX_TEST_SEAMS
  explicit Lifetime(LoopGroup& group);
  Lifetime(const Lifetime& other);
  ~Lifetime();
  // True once stop() has moved the group past this lifetime's generation.
  bool ended() const;
  // Sleeps `d`, or less when the lifetime ends meanwhile; false when it has ended.
  bool sleep(Duration d) const;
#else
  explicit Lifetime(LoopGroup&) {}
  Lifetime(const Lifetime&) = default;
  static constexpr bool ended() { return false; }
  static bool sleep(Duration d) {
    sleep_for(d);
    return true;
  }
#endif
  Lifetime& operator=(const Lifetime&) = delete;

#if VX_TEST_SEAMS
 private:
  LoopGroup::State* state_;
  uint64_t generation_;
#endif
};

using LoopBody = std::function<void(const Lifetime&)>;
using LoopEnd = std::function<void(const Task<void>::Outcome&)>;

// Runs `body` on a task of its own (spawn), waits for its end and hands its outcome (nothing
// when it returned, the panic description otherwise) to `on_end`, sleeps the group's restart
// delay and starts a fresh one. Never returns in production; in test builds it returns, without
// calling `on_end`, once its lifetime in `group` has ended. Each body gets a lifetime of the same
// generation as the supervisor's.
void supervise(LoopGroup& group, const LoopBody& body, const LoopEnd& on_end);

}  // namespace runtime
