#include "client/base/clock.h"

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

}  // namespace aq
