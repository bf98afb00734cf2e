// Directory listings, file metadata, scratch directories and tree removal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/platform/files.h"

namespace aq::platform {

// What a listing says about one entry, examined without following a final link.
struct EntryInfo {
  FileType type = FileType::Other;
  // Together the file's identity: a file replaced by another under the same
  // name has another identity.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // modification time, nanoseconds since the epoch

  bool operator==(const EntryInfo&) const = default;
};

Result<EntryInfo> entryInfo(const std::string& path);

// Listings themselves: listDirectory in files.h.

// A new directory "prefix" + random characters in dir, created exclusively
// with owner-only access. Returns its path.
Result<std::string> createTempDirectory(const std::string& dir, std::string_view prefix);

// Removes path and, for a directory, everything in it; links are removed, never
// followed. A missing path is no error.
Status removeAll(const std::string& path);

}  // namespace aq::platform
