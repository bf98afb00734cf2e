// A file opened so that, for as long as it stays open, no other process can
// write to it, and that can be deleted through the open file itself: the
// ground on which a file is shown to a person and later deleted only in the
// state they approved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/base/error.h"
#include "client/platform/vault_access.h"

namespace aq::platform {

// Why opening or deleting a protected file refused.
extern const ErrorIdentity kProtectedLinked;     // "reached through a link or linked more than once"
extern const ErrorIdentity kProtectedNotRegular; // "not a regular file"
extern const ErrorIdentity kProtectedBusy;       // "open for writing elsewhere"
extern const ErrorIdentity kProtectedMoved;      // "no longer at its path"

struct ProtectedFileStatus {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modifiedNanos = 0;  // last write, nanoseconds since the epoch
};

class ProtectedFile {
 public:
  ProtectedFile();
  ProtectedFile(ProtectedFile&&) noexcept;
  ProtectedFile& operator=(ProtectedFile&&) noexcept;
  ~ProtectedFile();

  // Opens path (absolute and clean) without following a link at any element,
  // shut to writers (and, forDeletion, ready to be deleted): refused when the
  // file has a second hard link, is a directory or link, or is open for
  // writing elsewhere.
  static Result<ProtectedFile> open(const std::string& path, bool forDeletion);

  // "%08x:%08x:%08x": the volume and the high and low halves of the file's
  // number on it.
  const std::string& identity() const;
  // What the open file is now.
  Result<ProtectedFileStatus> status() const;
  // The file's own access list under the strict vault test.
  Status verifyAccess() const;
  // Up to cap bytes from the current position; 0 at the end.
  Result<std::size_t> read(char* buf, std::size_t cap);
  // Fails when writers may have reached the file since it was opened.
  Status stillExclusive() const;
  // Deletes the file through the open file (opened forDeletion). Where the
  // system defers it, it happens at close().
  Status removeThroughHandle();
  // Closes the file; its error is the one failure of a deletion's last step.
  Status close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace aq::platform
