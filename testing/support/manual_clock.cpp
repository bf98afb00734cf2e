/*
 * Keeps a time that moves only when told to: a sleep returns at once after adding its length, and
 * a mutex guards the time and the slept total.
 */
#include "testing/support/manual_clock.h"

namespace aq::testing {

TimePoint ManualClock::now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool ManualClock::sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) {
  // A sleep already cancelled returns true and changes neither value.
  if (cancel != nullptr && cancel->cancelled()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
  slept_ += d;
  return false;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

void ManualClock::set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

std::chrono::nanoseconds ManualClock::slept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slept_;
}

}  // namespace aq::testing
