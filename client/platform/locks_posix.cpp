#include "client/platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace aq::platform {

// flock, never fcntl locks: fcntl locks belong to the process, so closing any
// descriptor of the file would drop them and two threads could both hold one.

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void FileLock::unlock() {
  if (handle_ < 0) return;
  int fd = static_cast<int>(std::exchange(handle_, -1));
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

Result<FileLock> lockFile(const std::string& path, bool failImmediately) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::system(errno, "open " + path);
  const int op = LOCK_EX | (failImmediately ? LOCK_NB : 0);
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return Error::system(err, "lock " + path);
  }
  return FileLock(fd);
}

bool isLockConflict(const Error& err) {
  const Error* sys = err.find(Error::Kind::System);
  return sys != nullptr && sys->sysErrno() == EWOULDBLOCK;
}

}  // namespace aq::platform
