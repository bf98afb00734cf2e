// This process's own standard input, read straight from the system.
#pragma once

#include <cstddef>

#include "client/base/error.h"

namespace aq::platform {

// Up to n bytes of standard input, as soon as any are there (no buffer of
// ours waits to fill up first); 0 at the end of the input.
Result<std::size_t> readStandardInput(char* buffer, std::size_t n);

}  // namespace aq::platform
