// Interrupts (Ctrl-C, a termination request) as cancellation.
#pragma once

#include <memory>

#include "client/base/cancel.h"

namespace aq::platform {

// The process-wide token that the first interrupt (SIGINT or SIGTERM on POSIX)
// cancels. The first call starts catching interrupts; later calls return the
// same token. Once caught, interrupts no longer end the process by themselves:
// run modes watch the token and end in order.
std::shared_ptr<CancelToken> interruptToken();

// Gives interrupts their default effect again and forgets the token, so that
// the next interruptToken() starts afresh.
void restoreDefaultSignals();

// A write to a closed pipe or socket becomes an error of that write instead of
// ending the process, so output failures are reported like any other.
void ignoreBrokenPipes();

}  // namespace aq::platform
