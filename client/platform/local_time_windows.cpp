#include "client/platform/local_time.h"

#include <time.h>

namespace aq::platform {

int localUtcOffsetSeconds(std::int64_t unixSeconds) {
  _tzset();
  __time64_t t = static_cast<__time64_t>(unixSeconds);
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  // The local wall time read back as if it were UTC differs from t by the offset.
  __time64_t asUtc = _mkgmtime64(&local);
  if (asUtc == -1) return 0;
  return static_cast<int>(asUtc - t);
}

}  // namespace aq::platform
