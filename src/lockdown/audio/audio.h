// Keeps the system sound output muted during an exam.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace lockdown::audio {

inline constexpr uint8_t INITIAL_NOT_CAPTURED = 0;
inline constexpr uint8_t INITIAL_UNMUTED = 1;
inline constexpr uint8_t INITIAL_MUTED = 2;
inline constexpr uint8_t INITIAL_UNREADABLE = 3;

// 0 not captured, 1 not muted at entry, 2 muted, 3 unreadable.
inline std::atomic<uint8_t> INITIAL{INITIAL_NOT_CAPTURED};

inline constexpr auto MUTE_INTERVAL = std::chrono::milliseconds(750);
inline constexpr auto STOP_WAIT = std::chrono::milliseconds(1500);

// Whether the output is unmuted at the end of an exam for this initial state (1 or 3).
inline bool unmute_at_end(uint8_t initial) {
  return initial == INITIAL_UNMUTED || initial == INITIAL_UNREADABLE;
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

// UI thread. Stops a previous watcher, captures INITIAL when it is 0, and starts the
// "audio-mute" thread. Error: "spawn audio-mute: {error}".
base::Status watch_during_exam();
// UI thread. Stops the thread (waiting at most 1.5 s) and unmutes when INITIAL is 1 or 3.
void finish_exam();
// Sets the output's mute state; logs its own failure.
void restore_to(bool muted);

}  // namespace lockdown::audio
