#include "client/platform/locks.h"

#include "client/platform/files.h"
#include "client/platform/windows_support.h"

namespace aq::platform {

// One byte at offset 0, locked with LockFileEx on this handle alone: a second
// handle of the same file, even in this process, is refused.
namespace {
void unlockHandle(HANDLE h) {
  OVERLAPPED ov{};
  AQ_WIN_CALL(UnlockFileEx, h, 0, 1, 0, &ov);
  ::CloseHandle(h);
}
}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void FileLock::unlock() {
  if (handle_ < 0) return;
  unlockHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

namespace {

Result<std::intptr_t> openAndLock(const std::string& path, DWORD disposition, bool failImmediately) {
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + path);
  // The handle is the reparse point itself, never where it leads: a link or
  // junction in the lock's place is refused like any other non-file.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(h);
    return Error::wrap("lock " + path, Error::fixed(kNotRegularFile));
  }
  OVERLAPPED ov{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (failImmediately ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  if (!AQ_WIN_CALL(LockFileEx, h, flags, 0, 1, 0, &ov)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return win::systemError(err, "lock " + path);
  }
  return reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

Result<FileLock> lockFile(const std::string& path, bool failImmediately) {
  AQ_ASSIGN(std::intptr_t h, openAndLock(path, OPEN_ALWAYS, failImmediately));
  return FileLock(h);
}

Result<FileLock> lockExistingFile(const std::string& path) {
  AQ_ASSIGN(std::intptr_t h, openAndLock(path, OPEN_EXISTING, true));
  return FileLock(h);
}

bool isLockConflict(const Error& err) {
  const Error* sys = err.find(Error::Kind::System);
  return sys != nullptr && sys->sysErrno() == ERROR_LOCK_VIOLATION;
}

}  // namespace aq::platform
