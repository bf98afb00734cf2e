// The mutex, scoped lock and condition variable every guarded member uses.
// libstdc++'s std::mutex carries no capability attribute, so clang's
// thread-safety analysis cannot see through it; these thin wrappers can.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/base/thread_annotations.h"

namespace aq {

class AQ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() AQ_ACQUIRE() { mu_.lock(); }
  void unlock() AQ_RELEASE() { mu_.unlock(); }
  bool tryLock() AQ_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis what a caller's contract already guarantees.
  void assertHeld() const AQ_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; unlock() and lock() let a caller step out of the
// critical section for a blocking call and back in.
class AQ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) AQ_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() AQ_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() AQ_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() AQ_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits release the mutex while blocked and hold it again on return. There is
// no predicate form: a lambda reading guarded members is invisible to the
// analysis, so callers loop on their condition themselves.
class CondVar {
 public:
  void wait(Mutex& mu) AQ_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false when the time ran out.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) AQ_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_for(lock, d) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  template <class ClockT, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<ClockT, Duration> t) AQ_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, t) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace aq
