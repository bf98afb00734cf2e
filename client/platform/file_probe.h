// Looking at files without changing them or running them: what a path leads
// to once its links are followed, where it really lies, and its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/base/error.h"
#include "client/platform/files.h"

namespace aq::platform {

// The type of what path leads to, every link followed (a broken link or a
// loop is an error).
Result<FileType> followedType(const std::string& path);

// The modification time of what path leads to, in nanoseconds since the epoch.
Result<std::int64_t> followedModifiedNanos(const std::string& path);

// The absolute path with every link in it resolved; the path must exist.
Result<std::string> resolveLinks(const std::string& path);

// At most n bytes from the start of the file (fewer when it is shorter).
// Opening follows links, as reading the file would.
Result<std::string> readFilePrefix(const std::string& path, std::size_t n);

}  // namespace aq::platform
