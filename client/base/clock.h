// Wall-clock time and waiting, behind a small interface so that policies
// measured in minutes can be tested in moments with a clock the test moves.
#pragma once

#include <chrono>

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

}  // namespace aq
