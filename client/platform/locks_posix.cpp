#include "client/platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/platform/files.h"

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

namespace {

Result<int> openLockFile(const std::string& path, int create) {
  // A link in the lock's place is never followed: it could make the lock
  // create or hold a file anywhere the link points. O_NONBLOCK keeps a FIFO
  // put there from stalling the open; the type check then refuses it.
  int fd = ::open(path.c_str(), O_RDWR | create | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ELOOP) return Error::wrap("lock " + path, Error::fixed(kNotRegularFile));
  if (fd < 0) return Error::system(errno, "open " + path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::wrap("lock " + path, Error::fixed(kNotRegularFile));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<FileLock> lockFile(const std::string& path, bool failImmediately) {
  AQ_ASSIGN(int fd, openLockFile(path, O_CREAT));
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

Result<FileLock> lockExistingFile(const std::string& path) {
  AQ_ASSIGN(int fd, openLockFile(path, 0));
  FileLock held(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Error::system(errno, "lock " + path);
  return held;
}

bool isLockConflict(const Error& err) {
  const Error* sys = err.find(Error::Kind::System);
  return sys != nullptr && sys->sysErrno() == EWOULDBLOCK;
}

}  // namespace aq::platform
