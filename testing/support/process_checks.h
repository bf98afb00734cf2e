// What tests ask of processes they did not start themselves.
#pragma once

namespace aq::testing {

// The process has ended: it is gone, or it only waits to be released by
// whoever adopted it (POSIX: read from /proc).
bool processGone(int pid);

}  // namespace aq::testing
