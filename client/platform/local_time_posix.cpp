#include "client/platform/local_time.h"

#include <time.h>

namespace aq::platform {

int localUtcOffsetSeconds(std::int64_t unixSeconds) {
  // localtime_r need not look at TZ again; tzset makes a changed TZ count.
  tzset();
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace aq::platform
