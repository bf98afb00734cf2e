// The life of the test servers run as programs (the local service emulator,
// the stub model server): they serve until standard input ends or an
// interrupt arrives, so that a script holding their input ends them by
// closing it and an operator ends them with ^C.
#pragma once

namespace aq::testing {

// Blocks until standard input ends or the process is interrupted.
void waitUntilInputEndsOrInterrupt();

}  // namespace aq::testing
