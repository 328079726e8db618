// Keeps the system sound output muted during an exam.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace lockdown::audio {

// The sound output's state at exam entry. The stored byte is the enumerator's value.
enum class Initial : uint8_t {
  NotCaptured = 0,
  Unmuted = 1,  // not muted at entry
  Muted = 2,
  Unreadable = 3,
};

// The state captured at this exam's entry (INITIAL), and its forgetting at a new entry.
Initial initial();
void forget_initial();

#if VX_TEST_SEAMS
namespace testing {
void set_initial(Initial initial);
}  // namespace testing
#endif

inline constexpr auto MUTE_INTERVAL = std::chrono::milliseconds(750);
inline constexpr auto STOP_WAIT = std::chrono::milliseconds(1500);

// Whether the output is unmuted at the end of an exam for this initial state.
inline bool unmute_at_end(Initial initial) {
  return initial == Initial::Unmuted || initial == Initial::Unreadable;
}

// A channel without content that is only ever closed: one end closes it, the other waits for
// the close with a time limit. Safe from any thread.
class Signal {
 public:
  void close();
  // True once closed; false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The handle of a running "audio-mute" thread. Dropping it closes the stop channel.
struct Watcher {
  std::shared_ptr<Signal> stop_tx;
  std::shared_ptr<Signal> done_rx;  // closed by the thread once it has finished

  Watcher(std::shared_ptr<Signal> stop, std::shared_ptr<Signal> done)
      : stop_tx(std::move(stop)), done_rx(std::move(done)) {}
  Watcher(Watcher&&) = default;
  Watcher& operator=(Watcher&&) = default;
  ~Watcher() {
    if (stop_tx) stop_tx->close();
  }
};

// The running watcher, at most one.
struct WatcherSlot {
  std::mutex mutex;
  std::optional<Watcher> watcher;
  std::optional<Watcher> take();
};
inline WatcherSlot WATCHER;

// UI thread. Stops a previous watcher, captures INITIAL when it is not captured, and starts the
// "audio-mute" thread. Error: "spawn audio-mute: {error}".
base::Status watch_during_exam();
// UI thread. Stops the thread (waiting at most 1.5 s) and unmutes unless INITIAL
// says muted or not captured.
void finish_exam();
// Sets the output's mute state; logs its own failure.
void restore_to(bool muted);

}  // namespace lockdown::audio
