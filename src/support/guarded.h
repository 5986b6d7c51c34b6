#pragma once
// A value that is only reached under its own lock.

#include <mutex>
#include <type_traits>
#include <utility>

namespace support {

/// The value and its mutex in one object: the only way to the value is with_locked, so what a
/// lock guards is written in the type, and no caller can forget the lock or take the wrong one.
///
/// The callback runs to its end under the lock. It must not wait: a callback that returns an
/// awaitable is refused while compiling (a lock held across a co_await stalls every thread that
/// wants it, and the coroutine may resume on another thread than the one holding it). Its result
/// is handed back by value, never as a reference into the guarded value.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The result is returned by value (`auto`), so a reference into the value cannot escape.
  template <class Fn>
  auto with_locked(Fn&& fn) {
    refuse_waiting<std::invoke_result_t<Fn, T&>>();
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  template <class Fn>
  auto with_locked(Fn&& fn) const {
    refuse_waiting<std::invoke_result_t<Fn, const T&>>();
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  template <class R>
  static constexpr void refuse_waiting() {
    static_assert(
        !requires { std::declval<std::add_lvalue_reference_t<R>>().await_ready(); },
        "with_locked: the callback must not wait under the lock");
  }

  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace support
