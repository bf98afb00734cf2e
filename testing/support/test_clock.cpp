/*
 * Parses two numbers around a colon into a ScaledClock, or gives null when they do not fit.
 */
#include "testing/support/test_clock.h"

#include <cstdlib>
#include <string>

namespace aq::testing {

std::unique_ptr<Clock> testClockFromSpec(std::string_view value) {
  const std::string spec(value);
  if (spec.empty()) return nullptr;
  const std::size_t colon = spec.find(':');
  if (colon == std::string::npos) return nullptr;
  char* end = nullptr;
  const double epoch = std::strtod(spec.c_str(), &end);
  const double scale = std::strtod(spec.c_str() + colon + 1, nullptr);
  // The first number must end exactly at the colon. The negated comparison also turns away NaN,
  // and a missing scale, which strtod reads as 0.
  if (end != spec.c_str() + colon || !(scale >= 1)) return nullptr;
  const TimePoint start{std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(epoch))};
  return std::make_unique<ScaledClock>(start, scale);
}

}  // namespace aq::testing
