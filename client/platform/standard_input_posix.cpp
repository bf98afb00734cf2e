/*
 * Reads standard input with a single read call, repeated only when a signal interrupts it before
 * any data arrives.
 */
#include "client/platform/standard_input.h"

#include <unistd.h>

#include <cerrno>

namespace aq::platform {

Result<std::size_t> readStandardInput(char* buffer, std::size_t n) {
  for (;;) {
    ssize_t rc = ::read(STDIN_FILENO, buffer, n);
    if (rc >= 0) return static_cast<std::size_t>(rc);
    if (errno != EINTR) return Error::system(errno, "read standard input");
  }
}

}  // namespace aq::platform
