// Files that a credential host deletes only with a human's approval, and only
// while they are exactly the file that was shown: same file, size, last-write
// time, content and a private access list. Every refusal is the one opaque
// secure-input error; the file is then left as it was.
#pragma once

#include <cstdint>
#include <string>

#include "client/base/error.h"
#include "client/base/json_record.h"
#include "client/platform/protected_file.h"

namespace aq::credentials {

// The largest file a snapshot takes: 1 GiB, exactly that accepted.
inline constexpr std::uint64_t kProtectedFileMaxBytes = 1073741824;

struct protectedFileSnapshot {
  std::string path;      // as the caller passed it
  std::string identity;  // "%08x:%08x:%08x": volume, file number high and low
  std::string digest;    // Hash of Fields of identity, size, mtime and content hash
  static const json::FieldTable<protectedFileSnapshot>& jsonFields();
};

// The shared opener: the file opened without following links, shut to
// writers, with its identity.
Result<platform::ProtectedFile> openProtectedFile(const std::string& path, bool forDeletion);

// Marks an open file for deletion through its handle.
Status removeProtectedHandle(platform::ProtectedFile& file);

Result<protectedFileSnapshot> snapshotProtectedFile(const std::string& path);

// Deletes the file only while its identity and digest still match. The one
// error that is not the opaque refusal is that of the final close.
Status deleteProtectedFile(const std::string& path, const std::string& identity, const std::string& digest);

// The digest of the four fields (identity, size, mtime in nanoseconds, the
// content's SHA-256 in hex).
std::string protectedFileDigest(const std::string& identity, std::uint64_t size, std::int64_t modifiedNanos,
                                const std::string& contentHash);

}  // namespace aq::credentials
