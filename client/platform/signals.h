// Interrupts (Ctrl-C, a termination request) as cancellation.
#pragma once

#include <memory>
#include <string>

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

// A temporary file that must not outlive the process: while the guard lives,
// an interrupt, termination or hang-up signal (SIGINT, SIGTERM, SIGHUP on
// POSIX; the console's close and break events on Windows) that ends the
// process removes the file first. Run modes that caught the interrupt with
// interruptToken() remove theirs as they end in order. A kill that no program
// can see (SIGKILL) leaves the file behind for its owner's next run.
// Without a free slot (16 guards at once) the file is simply not guarded.
class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  int slot_ = -1;
};

// A write to a closed pipe or socket becomes an error of that write instead of
// ending the process, so output failures are reported like any other.
void ignoreBrokenPipes();

}  // namespace aq::platform
