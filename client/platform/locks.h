// Exclusive locks on lock files, between processes and between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "client/base/error.h"

namespace aq::platform {

// A held lock. The lock belongs to this one open file, so a second FileLock on
// the same path excludes the first even inside one process, and a holder must
// not take the same lock again. Released by unlock() or when dropped.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { unlock(); }

  bool held() const { return handle_ >= 0; }
  // Releases the lock and closes the file; later calls do nothing.
  void unlock();

 private:
  friend Result<FileLock> lockFile(const std::string& path, bool failImmediately);
  friend Result<FileLock> lockExistingFile(const std::string& path);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// Opens path for reading and writing (creating it owner-only if missing) and
// takes its exclusive lock: waiting without limit, or with failImmediately
// returning the system's lock-conflict error at once (see isLockConflict).
// The file itself is left in place for good.
Result<FileLock> lockFile(const std::string& path, bool failImmediately);

// Takes the lock of an existing regular file without waiting and without
// creating anything: the lock-conflict error when another holder has it, the
// not-found error when the file is gone.
Result<FileLock> lockExistingFile(const std::string& path);

// True when err is (or wraps) the lock-conflict error of a fail-at-once lock.
bool isLockConflict(const Error& err);

}  // namespace aq::platform
