// The standard streams of the console program.
#pragma once

namespace aq::platform {

// Standard input, output and error carry bytes exactly as written: no line-end
// translation (Windows' C library turns "\n" into "\r\n" unless told not to).
void useBinaryStandardStreams();

}  // namespace aq::platform
