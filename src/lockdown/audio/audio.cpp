/*
 * Runs an "audio-mute" thread that re-mutes the output every MUTE_INTERVAL while the mode is Exam,
 * then restores sound. watch_during_exam stops any previous thread, captures the entry state once
 * into INITIAL, and stores the new thread's Watcher in WATCHER. finish_exam takes that Watcher,
 * whose destruction closes the stop signal, waits for the done signal, then unmutes if INITIAL
 * calls for it. Both the thread and finish_exam may unmute, so restore_to(false) can run twice.
 */
#include "lockdown/audio/audio.h"

#include <atomic>
#include <string>

#include "base/log.h"
#include "lockdown/audio/macos.h"
#include "runtime/runtime.h"
#include "state/mode/mode.h"

namespace lockdown::audio {
namespace {

// Shared by the UI and mute threads. It stays captured until forget_initial, so a second
// watch_during_exam keeps the first entry's state.
std::atomic<Initial> INITIAL{Initial::NotCaptured};

// Closes the done channel when the thread's body ends, whichever way it ends.
struct DoneOnExit {
  std::shared_ptr<Signal> done;
  ~DoneOnExit() { done->close(); }
};

void mute_loop(const std::shared_ptr<Signal>& stop, const std::shared_ptr<Signal>& done) {
  DoneOnExit signal_done{done};
  // The loop also ends on its own once the mode leaves Exam, at most one interval later.
  while (state::mode::current() == state::mode::Mode::Exam) {
    (void)macos::set_muted(true);
    if (stop->wait_for(MUTE_INTERVAL)) break;
  }
  if (unmute_at_end(INITIAL.load())) restore_to(false);
}

}  // namespace

void Signal::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

std::optional<Watcher> WatcherSlot::take() {
  std::lock_guard lock(mutex);
  std::optional<Watcher> taken = std::move(watcher);
  watcher.reset();
  return taken;
}

void restore_to(bool muted) {
  auto set = macos::set_muted(muted);
  if (!set)
    base::log_line(std::string("[audio] restauration du mute (") + (muted ? "true" : "false") +
                   ") échouée: " + set.error());
}

base::Status watch_during_exam() {
  if (auto old = WATCHER.take()) {
    auto done = old->done_rx;
    old.reset();  // closes its stop channel
    (void)done->wait_for(STOP_WAIT);
  }

  if (INITIAL.load() == Initial::NotCaptured) {
    auto muted = macos::is_muted();
    // Unreadable counts like Unmuted in unmute_at_end, so a failed read still unmutes at the end.
    INITIAL.store(!muted ? Initial::Unreadable : *muted ? Initial::Muted : Initial::Unmuted);
  }

  auto stop = std::make_shared<Signal>();
  auto done = std::make_shared<Signal>();
  auto started = runtime::spawn_named("audio-mute", [stop, done] { mute_loop(stop, done); });
  if (!started) return std::unexpected("spawn audio-mute: " + started.error());

  // Swapped under the lock, so a concurrent take() sees either the old or the new watcher. A
  // watcher placed after the take above is replaced and stopped here.
  std::optional<Watcher> replaced;
  {
    std::lock_guard lock(WATCHER.mutex);
    replaced = std::move(WATCHER.watcher);
    WATCHER.watcher.emplace(std::move(stop), std::move(done));
  }
  return {};  // `replaced`, if any, is dropped here, closing its stop channel
}

void finish_exam() {
  if (auto old = WATCHER.take()) {
    auto done = old->done_rx;
    old.reset();  // closes its stop channel
    // On timeout the thread may still be running; the unmute below happens anyway.
    if (!done->wait_for(STOP_WAIT))
      base::log_line("[audio] filet de mute non terminé à temps — unmute forcé");
  }
  if (unmute_at_end(INITIAL.load())) restore_to(false);
}

Initial initial() { return INITIAL.load(); }
void forget_initial() { INITIAL.store(Initial::NotCaptured); }

#if VX_TEST_SEAMS
void testing::set_initial(Initial initial) { INITIAL.store(initial); }
#endif

}  // namespace lockdown::audio
