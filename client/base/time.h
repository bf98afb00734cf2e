// RFC 3339 timestamps: written with whole seconds or the shortest fraction,
// read with any fraction of up to nine digits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq {

// Nanosecond precision, so times read from the service survive a round trip.
// Covers the years 1678 to 2262.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

extern const ErrorIdentity kInvalidRFC3339;  // "invalid RFC 3339 time"

// "2006-01-02T15:04:05Z" in UTC; with an offset east of UTC (the caller's
// local one, say: platform::localUtcOffsetSeconds) the time there and the
// offset, "2006-01-02T23:04:05+08:00" (an offset of zero is still written "Z").
std::string formatRFC3339(TimePoint t, std::chrono::seconds utcOffset = {});
// As above with the fraction of a second, trailing zeros dropped and no
// fraction at all on a whole second: "2006-01-02T15:04:05.12Z".
std::string formatRFC3339Nano(TimePoint t, std::chrono::seconds utcOffset = {});

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", "T" and "Z" in either
// case, 1 to 9 fraction digits. Fields out of range (second 60 included) are
// refused with kInvalidRFC3339.
Result<TimePoint> parseRFC3339(std::string_view text);

}  // namespace aq
