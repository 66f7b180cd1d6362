#pragma once
// Locks that remember a holder that failed: the data may be half changed, so
// every later attempt to take the lock fails instead.
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace buildloft::native_social {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_) return;
      // Released while an exception unwinds the holder: the holder failed inside.
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_ = true;
      lock_->mutex_.unlock();
    }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* lock_;
    int exceptions_;
  };

  // Waits for the lock; the poisoned text once a holder failed inside.
  Result<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return fail(std::string(kPoisonedLock));
    }
    return Guard(this);
  }

  bool poisoned() {
    std::lock_guard l(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

// A value reachable only under its own poisoning lock.
template <class T>
class Guarded {
 public:
  class Access {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class Guarded;
    Access(PoisonLock::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    PoisonLock::Guard guard_;
    T* value_;
  };

  Result<Access> lock() {
    auto g = lock_.lock();
    if (!g) return fail(g.error());
    return Access(std::move(*g), &value_);
  }

 private:
  PoisonLock lock_;
  T value_{};
};

}  // namespace buildloft::native_social
