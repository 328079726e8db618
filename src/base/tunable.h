// Values read from any thread: a Slot, replaced at run time (a backend installs its hooks), and a
// Tunable, the built-in constant of a production build that a test build may replace (a period, a
// path, an origin, a hook). Production builds give a Tunable no setter, so nothing at run time
// changes what it holds.
//
// Both are meant for static storage. Their state is never freed: a detached thread may still
// read it while the process exits.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace base {

template <class T>
class Slot {
 public:
  Slot() : state_(*new State{}) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  T get() const {
    std::lock_guard lock(state_.mutex);
    return state_.value;
  }
  void set(T value) {
    {
      std::lock_guard lock(state_.mutex);
      std::swap(state_.value, value);
    }
    // The old value ends here, outside the lock: it may own what takes the lock again.
  }

 private:
  struct State {
    std::mutex mutex;
    T value;
  };
  State& state_;
};

#if VX_TEST_SEAMS
template <class T>
class Tunable {
 public:
  explicit Tunable(T built_in) : built_in_(*new T(std::move(built_in))) {}
  Tunable(const Tunable&) = delete;
  Tunable& operator=(const Tunable&) = delete;

  T get() const {
    std::optional<T> set = replaced_.get();
    return set ? std::move(*set) : built_in_;
  }
  // Test builds only.
  void set(T value) { replaced_.set(std::move(value)); }
  void reset() { replaced_.set(std::nullopt); }

 private:
  const T& built_in_;
  Slot<std::optional<T>> replaced_;
};
#else
template <class T>
class Tunable {
 public:
  explicit constexpr Tunable(T built_in) : built_in_(std::move(built_in)) {}
  constexpr ~Tunable() requires std::is_trivially_destructible_v<T>
  = default;
  constexpr ~Tunable() {}  // leaves the value alive, as a test build does
  Tunable(const Tunable&) = delete;
  Tunable& operator=(const Tunable&) = delete;

  constexpr const T& get() const { return built_in_; }

 private:
  union {
    const T built_in_;
  };
};
#endif

}  // namespace base
