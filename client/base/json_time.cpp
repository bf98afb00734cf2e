#include "client/base/json_time.h"

#include <string>

namespace aq {

namespace {
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
}  // namespace

std::string formatRecordTime(TimePoint t) {
  if (isZeroTime(t)) return std::string(kZeroText);
  return formatRFC3339Nano(t);
}

Result<TimePoint> parseRecordTime(std::string_view text) {
  Result<TimePoint> t = parseRFC3339(text);
  if (t.ok() || !text.starts_with("0001-")) return t;
  // Year 1 cannot be held, but the zero time must be read in any of its
  // spellings (a fraction of zeros, lower-case letters, an offset of zero):
  // read the same text in 2001, which has the same calendar, and compare.
  std::string shifted(text);
  shifted.replace(0, 4, "2001");
  Result<TimePoint> same = parseRFC3339(shifted);
  Result<TimePoint> zero = parseRFC3339("2001-01-01T00:00:00Z");
  if (same.ok() && zero.ok() && *same == *zero) return kZeroTime;
  return t;
}

}  // namespace aq
