#include "client/platform/locks.h"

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

Result<FileLock> lockFile(const std::string& path, bool failImmediately) {
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + path);
  OVERLAPPED ov{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (failImmediately ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  if (!AQ_WIN_CALL(LockFileEx, h, flags, 0, 1, 0, &ov)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return win::systemError(err, "lock " + path);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

bool isLockConflict(const Error& err) {
  const Error* sys = err.find(Error::Kind::System);
  return sys != nullptr && sys->sysErrno() == ERROR_LOCK_VIOLATION;
}

}  // namespace aq::platform
