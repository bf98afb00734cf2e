// Directory listings, file metadata, scratch directories and tree removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// listDirectory, the names in a directory, comes with files.h.

// An open directory whose entries are examined and read by name, relative to
// it, so that a walk over many files does not resolve the whole path each
// time. Closed when dropped.
class OpenDirectory {
 public:
  OpenDirectory() = default;
  OpenDirectory(OpenDirectory&& other) noexcept;
  OpenDirectory& operator=(OpenDirectory&& other) noexcept;
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory();

  // A missing directory is an error (see isNotFound).
  static Result<OpenDirectory> open(const std::string& path);

  const std::string& path() const { return path_; }
  // The names in it, "." and ".." left out, in no particular order.
  Result<std::vector<std::string>> names() const;
  // Calls visit with each name and the type the listing itself gives (a
  // final link not followed), so that a directory of many entries costs no
  // look at each; "." and ".." left out. The first failure of visit ends the
  // walk and is returned.
  using EntryVisitor = std::function<Status(std::string_view name, FileType type)>;
  Status scan(const EntryVisitor& visit) const;
  // The entry's own information, a final link not followed.
  Result<EntryInfo> info(const std::string& name) const;
  // The whole content of a regular file reached without a final link; a
  // link or anything else is kNotRegularFile, more than maxBytes kFileTooLarge.
  // *info (when given) receives the information of the file that was read.
  Result<std::string> readRegular(const std::string& name, std::size_t maxBytes,
                                  EntryInfo* info = nullptr) const;

 private:
  OpenDirectory(void* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  void* dir_ = nullptr;  // the system's directory stream
  std::string path_;
};

// A new directory "prefix" + random characters in dir, created exclusively
// with owner-only access. Returns its path.
Result<std::string> createTempDirectory(const std::string& dir, std::string_view prefix);

// Removes path and, for a directory, everything in it; links are removed, never
// followed. A missing path is no error.
Status removeAll(const std::string& path);

}  // namespace aq::platform
