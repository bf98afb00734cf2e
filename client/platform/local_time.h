// The local time zone, as configured for this process.
#pragma once

#include <cstdint>

namespace aq::platform {

// Seconds east of UTC in local time at the given Unix time (for example
// 28800 for UTC+8). 0 when the zone cannot tell.
int localUtcOffsetSeconds(std::int64_t unixSeconds);

}  // namespace aq::platform
