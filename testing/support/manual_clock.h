// A clock that tests move by hand: sleeping advances it at once, so waits of
// minutes take no time.
#pragma once

#include <chrono>
#include <mutex>

#include "client/base/clock.h"

namespace aq::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint now() override;
  // Advances the clock by d (unless cancel is already cancelled) and returns
  // at once.
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel = nullptr) override;

  void advance(std::chrono::nanoseconds d);
  void set(TimePoint t);
  // How much the sleeps have advanced the clock in all.
  std::chrono::nanoseconds slept() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::chrono::nanoseconds slept_{0};
};

}  // namespace aq::testing
