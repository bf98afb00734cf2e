#include "client/platform/console.h"

namespace aq::platform {

// POSIX streams never translate line ends.
void useBinaryStandardStreams() {}

}  // namespace aq::platform
