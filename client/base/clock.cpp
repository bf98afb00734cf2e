/*
 * Provides the real clock and one that runs at a multiple of its speed. The scaled clock does its
 * reading and waiting through systemClock(), so cancellation works the same in both.
 */
#include "client/base/clock.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace aq {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) override {
    if (cancel != nullptr) return cancel->waitFor(d);
    std::this_thread::sleep_for(d);
    return false;
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

TimePoint ScaledClock::now() {
  const auto elapsed = std::chrono::duration<double, std::nano>(systemClock().now() - epoch_) * scale_;
  return epoch_ + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

bool ScaledClock::sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) {
  // Waits are divided by the scale that now() multiplies by: at scale 60, a one-minute wait takes
  // one real second.
  const auto real = std::chrono::duration<double, std::nano>(d) / scale_;
  return systemClock().sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(real), cancel);
}

}  // namespace aq
