// Directory listings, file metadata, scratch directories and tree removal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/platform/files.h"

namespace aq::platform {

// What a listing says about one file, examined without following a final link.
struct FileInfo {
  FileType type = FileType::Other;
  // Together the file's identity: a file replaced by another under the same
  // name has another identity.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // modification time, nanoseconds since the epoch

  bool operator==(const FileInfo&) const = default;
};

Result<FileInfo> fileInfo(const std::string& path);

// listDirectory, the names in a directory, comes with files.h.

// A new directory "prefix" + random characters in dir, created exclusively
// with owner-only access. Returns its path.
Result<std::string> createTempDirectory(const std::string& dir, std::string_view prefix);

// Removes path and, for a directory, everything in it; links are removed, never
// followed. A missing path is no error.
Status removeAll(const std::string& path);

}  // namespace aq::platform
