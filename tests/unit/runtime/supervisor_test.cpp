// The supervisor of restarted loops, and the test builds' stop of a loop group.
#include "runtime/supervisor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = runtime::Task<void>::Outcome;

constexpr auto kRestart = 100ms;
constexpr runtime::LoopTiming kTiming{1h, 1h};

// Static, as a feature's group is: a group's state is never freed.
runtime::LoopGroup& group_a() {
  static runtime::LoopGroup group(kTiming);
  return group;
}
runtime::LoopGroup& group_b() {
  static runtime::LoopGroup group(kTiming);
  return group;
}

void sleeps(const runtime::Lifetime& lifetime) {
  while (lifetime.sleep(1h)) {
  }
}

// One supervisor on a thread of its own (not a runtime task, so that a refused start is its
// loop's), with a record of its loops' runs and of the outcomes it was handed. The first run of
// the loop does `first`; later ones sleep until their lifetime ends. The supervisor waits
// `restart` before a restart. The group is stopped at the end.
class Supervised {
 public:
  Supervised(runtime::LoopGroup& group, std::function<void(const runtime::Lifetime&)> first,
             runtime::Duration restart)
      : group_(group), first_(std::move(first)) {
    group.timing.set({kTiming.period, restart});
    done_ = std::async(std::launch::async, [this, &group] {
      runtime::supervise(
          group, [this](const runtime::Lifetime& lifetime) { run(lifetime); },
          [this](const Outcome& outcome) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(outcome);
            ended_at_ = Clock::now();
            cv_.notify_all();
          });
    });
  }
  ~Supervised() { (void)group_.stop(10s); }  // after a failed assertion too
  // Waits at most 10 s for `runs` runs of the loop and `outcomes` ends handed over.
  bool wait_for(size_t runs, size_t outcomes) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s,
                        [&] { return starts_.size() >= runs && outcomes_.size() >= outcomes; });
  }
  bool returned_within(std::chrono::milliseconds bound) {
    return done_.wait_for(bound) == std::future_status::ready;
  }
  std::vector<Outcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  size_t runs() {
    std::lock_guard lock(mutex_);
    return starts_.size();
  }
  // From the last end handed over to the last start of the loop.
  Clock::duration restart_gap() {
    std::lock_guard lock(mutex_);
    return starts_.back() - ended_at_;
  }
  // Whether the last run of the loop had been told to end when it started, or when it returned.
  bool loop_ended() {
    std::lock_guard lock(mutex_);
    return loop_ended_;
  }

 private:
  void run(const runtime::Lifetime& lifetime) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = starts_.empty();
      starts_.push_back(Clock::now());
      loop_ended_ = lifetime.ended();
      cv_.notify_all();
    }
    if (first)
      first_(lifetime);
    else
      sleeps(lifetime);
    std::lock_guard lock(mutex_);
    loop_ended_ = lifetime.ended();
  }

  runtime::LoopGroup& group_;
  std::function<void(const runtime::Lifetime&)> first_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> starts_;
  std::vector<Outcome> outcomes_;
  Clock::time_point ended_at_;
  bool loop_ended_ = false;
  std::future<void> done_;  // last: its destructor waits for the supervisor
};

TEST(Supervisor, RestartsAfterEachEndWithItsOutcome) {
  struct Case {
    const char* name;
    bool refuse_start;  // the first loop's task cannot start
    std::function<void(const runtime::Lifetime&)> first;
    Outcome outcome;
  };
  const Case cases[] = {
      {"loop returns", false, [](const runtime::Lifetime&) {}, {}},
      {"loop panics", false, [](const runtime::Lifetime&) { runtime::panic("boom"); },
       std::unexpected(std::string("boom"))},
      {"no thread for the loop", true, sleeps, std::unexpected(runtime::os_error(EAGAIN))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refuse_start) runtime::testing::refuse_thread_starts(1);
    Supervised supervised(group_a(), c.first, kRestart);
    size_t runs = c.refuse_start ? 1 : 2;
    ASSERT_TRUE(supervised.wait_for(runs, 1));
    EXPECT_EQ(supervised.outcomes(), std::vector<Outcome>{c.outcome});
    EXPECT_GE(supervised.restart_gap(), kRestart);
    EXPECT_FALSE(supervised.loop_ended());

    EXPECT_TRUE(group_a().stop(2s));
    EXPECT_TRUE(supervised.returned_within(1s));
    EXPECT_TRUE(supervised.loop_ended());
    EXPECT_EQ(supervised.outcomes().size(), 1u) << "the stop is no end to hand over";
    EXPECT_EQ(supervised.runs(), runs);
  }
}

// Wherever they wait, the group's loops and supervisors end within the bound; another group's
// go on, and later ones of the stopped group run.
TEST(Supervisor, StopEndsLoopAndSupervisorOfItsGroupOnly) {
  struct Case {
    const char* name;
    std::function<void(const runtime::Lifetime&)> first;
    size_t outcomes;  // before the stop
  };
  const Case cases[] = {
      {"loop asleep", sleeps, 0},
      {"supervisor in its restart delay", [](const runtime::Lifetime&) {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervised stopped(group_a(), c.first, 1h);
    Supervised other(group_b(), sleeps, 1h);
    ASSERT_TRUE(stopped.wait_for(1, c.outcomes));
    ASSERT_TRUE(other.wait_for(1, 0));

    EXPECT_TRUE(group_a().stop(2s));
    EXPECT_TRUE(stopped.returned_within(1s));
    EXPECT_EQ(stopped.outcomes().size(), c.outcomes);
    EXPECT_EQ(stopped.runs(), 1u);

    EXPECT_FALSE(other.returned_within(50ms));
    EXPECT_FALSE(other.loop_ended());
    Supervised later(group_a(), sleeps, 1h);
    ASSERT_TRUE(later.wait_for(1, 0));
    EXPECT_FALSE(later.loop_ended());

    EXPECT_TRUE(group_a().stop(2s));
    EXPECT_TRUE(group_b().stop(2s));
    EXPECT_TRUE(later.returned_within(1s));
    EXPECT_TRUE(other.returned_within(1s));
  }
}

}  // namespace
