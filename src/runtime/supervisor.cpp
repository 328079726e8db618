#include "runtime/supervisor.h"

#if VX_TEST_SEAMS
#include <condition_variable>
#include <mutex>
#endif

namespace runtime {

#if VX_TEST_SEAMS
struct LoopGroup::State {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t generation = 0;  // moved on by stop()
  int alive = 0;            // lifetimes in existence, of any generation
};

// Never freed: a detached supervisor may outlive its group's owner.
LoopGroup::LoopGroup(LoopTiming built_in) : timing(built_in), state_(new State) {}

bool LoopGroup::stop(Duration timeout) {
  std::unique_lock lock(state_->mutex);
  ++state_->generation;
  state_->cv.notify_all();
  return state_->cv.wait_for(lock, timeout, [&] { return state_->alive == 0; });
}

Lifetime::Lifetime(LoopGroup& group) : state_(group.state_) {
  std::lock_guard lock(state_->mutex);
  generation_ = state_->generation;
  ++state_->alive;
}

Lifetime::Lifetime(const Lifetime& other) : state_(other.state_), generation_(other.generation_) {
  std::lock_guard lock(state_->mutex);
  ++state_->alive;
}

Lifetime::~Lifetime() {
  std::lock_guard lock(state_->mutex);
  --state_->alive;
  state_->cv.notify_all();  // under the lock: stop() returns only once this is done
}

bool Lifetime::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation != generation_;
}

bool Lifetime::sleep(Duration d) const {
  std::unique_lock lock(state_->mutex);
  return !state_->cv.wait_for(lock, d, [&] { return state_->generation != generation_; });
}
#endif

#if !VX_TEST_SEAMS
LoopGroup::LoopGroup(LoopTiming built_in) : timing(built_in) {}
#endif

void supervise(LoopGroup& group, const LoopBody& body, const LoopEnd& on_end) {
  const Lifetime lifetime(group);
  while (!lifetime.ended()) {
    // Joined before this frame ends: the task may use it.
    auto outcome = spawn([&] {
                     const Lifetime loop(lifetime);
                     body(loop);
                   }).join();
    if (lifetime.ended()) return;
    on_end(outcome);
    if (!lifetime.sleep(group.timing.get().restart)) return;
  }
}

}  // namespace runtime
