// A value and the one lock that owns it: the only way to reach the value is
// through a locked view, so no caller can forget the lock.
#pragma once

#include <mutex>
#include <utility>

namespace lw {

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Locked {
   public:
    Locked(Mutex& m, T& v) : lock_(m), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<Mutex> lock_;
    T& value_;
  };

  Locked Lock() { return Locked(mutex_, value_); }

  template <typename F>
  auto With(F&& f) {
    std::lock_guard<Mutex> lock(mutex_);
    return f(value_);
  }

 private:
  Mutex mutex_;
  T value_;
};

}  // namespace lw
