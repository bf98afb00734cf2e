// Wall-clock time and waiting, behind a small interface so that policies
// measured in minutes can be tested in moments with a clock the test moves.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "client/base/cancel.h"
#include "client/base/time.h"

namespace aq {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual TimePoint now() = 0;
  // Waits d, or less when cancel (if given) is cancelled first; true when
  // cancelled.
  virtual bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel = nullptr) = 0;
};

// The system's clock and real waiting.
Clock& systemClock();

// Real time sped up: from `epoch` on it runs `scale` times as fast as the
// system clock, and its waits are that much shorter. Two processes that use
// the same epoch and scale agree on the time.
class ScaledClock final : public Clock {
 public:
  ScaledClock(TimePoint epoch, double scale) : epoch_(epoch), scale_(scale) {}
  TimePoint now() override;
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel = nullptr) override;

 private:
  TimePoint epoch_;
  double scale_;
};

}  // namespace aq
