#include "client/platform/protected_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/platform/paths.h"
#include "client/platform/vault_access_posix.h"

namespace aq::platform {

namespace {

Error refused(const std::string& path, const ErrorIdentity& why) {
  return Error::wrap(path, Error::fixed(why));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

#ifdef O_PATH
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

std::string identityText(const struct stat& st) {
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x:%08x:%08x", static_cast<unsigned>(static_cast<std::uint32_t>(st.st_dev)),
                static_cast<unsigned>(ino >> 32), static_cast<unsigned>(ino & 0xffffffffu));
  return buf;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

struct ProtectedFile::State {
  std::string path;
  std::string name;  // the last element, looked up in dirFd
  int dirFd = -1;
  int fd = -1;
  std::string identity;
  struct stat opened {};
  ~State() {
    closeFd(fd);
    closeFd(dirFd);
  }
};

ProtectedFile::ProtectedFile() = default;
ProtectedFile::ProtectedFile(ProtectedFile&&) noexcept = default;
ProtectedFile& ProtectedFile::operator=(ProtectedFile&&) noexcept = default;
ProtectedFile::~ProtectedFile() = default;

Result<ProtectedFile> ProtectedFile::open(const std::string& path, bool forDeletion) {
  (void)forDeletion;  // deleting needs write access to the directory only
  if (!isAbsolutePath(path) || cleanPath(path) != path || path == "/") return refused(path, kProtectedLinked);
  auto s = std::make_unique<State>();
  s->path = path;
  // Element by element from the root, never following a link, so that the
  // directory held open is the one the path spells.
  s->dirFd = ::open("/", kWalkFlags & ~O_NOFOLLOW);
  if (s->dirFd < 0) return Error::system(errno, "open /");
  std::size_t i = 1;
  for (;;) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) {
      s->name = path.substr(i);
      break;
    }
    int next = ::openat(s->dirFd, path.substr(i, j - i).c_str(), kWalkFlags);
    if (next < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) return refused(path, kProtectedLinked);
      return Error::system(err, "open " + path.substr(0, j));
    }
    closeFd(s->dirFd);
    s->dirFd = next;
    i = j + 1;
  }
  // O_NONBLOCK: a FIFO must not stall the open before it can be refused.
  s->fd = ::openat(s->dirFd, s->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (s->fd < 0) {
    const int err = errno;
    if (err == ELOOP) return refused(path, kProtectedLinked);
    return Error::system(err, "open " + path);
  }
  if (::fstat(s->fd, &s->opened) != 0) return Error::system(errno, "stat " + path);
  if (!S_ISREG(s->opened.st_mode)) return refused(path, kProtectedNotRegular);
  if (s->opened.st_nlink != 1) return refused(path, kProtectedLinked);
#ifdef F_SETLEASE
  // A read lease is granted only while nobody has the file open for writing,
  // and a later open for writing (or a truncation) waits until the lease is
  // given up. The kernel tells the holder of a wanted lease with a signal;
  // SIGURG, ignored unless handled, keeps that from ending the process.
  if (::fcntl(s->fd, F_SETSIG, SIGURG) != 0) return Error::system(errno, "lease " + path);
  if (::fcntl(s->fd, F_SETLEASE, F_RDLCK) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return refused(path, kProtectedBusy);
    return Error::system(err, "lease " + path);
  }
#else
  // Without leases there is no way to shut writers out; refuse rather than
  // pretend.
  return Error::system(ENOTSUP, "lease " + path);
#endif
  s->identity = identityText(s->opened);
  ProtectedFile out;
  out.s_ = std::move(s);
  return out;
}

const std::string& ProtectedFile::identity() const { return s_->identity; }

Result<ProtectedFileStatus> ProtectedFile::status() const {
  struct stat st;
  if (::fstat(s_->fd, &st) != 0) return Error::system(errno, "stat " + s_->path);
  ProtectedFileStatus out;
  out.regular = S_ISREG(st.st_mode);
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.modifiedNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return out;
}

Status ProtectedFile::verifyAccess() const {
  struct stat st;
  if (::fstat(s_->fd, &st) != 0) return Error::system(errno, "stat " + s_->path);
  return verifyVaultStatus(s_->path, st, VaultAccess::Strict, s_->fd);
}

Result<std::size_t> ProtectedFile::read(char* buf, std::size_t cap) {
  for (;;) {
    ssize_t n = ::read(s_->fd, buf, cap);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::system(errno, "read " + s_->path);
  }
}

Status ProtectedFile::stillExclusive() const {
#ifdef F_GETLEASE
  // A writer that waited out the kernel's lease-break time has taken the lease
  // away; from then on its writes may have reached the file.
  int lease = ::fcntl(s_->fd, F_GETLEASE);
  if (lease < 0) return Error::system(errno, "lease " + s_->path);
  if (lease != F_RDLCK) return refused(s_->path, kProtectedBusy);
  return Status::success();
#else
  return Error::system(ENOTSUP, "lease " + s_->path);
#endif
}

Status ProtectedFile::removeThroughHandle() {
  AQ_TRY(stillExclusive());
  // The name must still lead to the file that is open: a file put in its
  // place is not the one that was checked.
  struct stat now;
  if (::fstatat(s_->dirFd, s_->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::system(errno, "stat " + s_->path);
  }
  if (!sameFile(now, s_->opened)) return refused(s_->path, kProtectedMoved);
  if (::unlinkat(s_->dirFd, s_->name.c_str(), 0) != 0) return Error::system(errno, "remove " + s_->path);
  return Status::success();
}

Status ProtectedFile::close() {
  closeFd(s_->dirFd);
  const int fd = s_->fd;
  s_->fd = -1;
  if (fd < 0) return Error::system(EBADF, "close " + s_->path);
  if (::close(fd) != 0) return Error::system(errno, "close " + s_->path);
  return Status::success();
}

}  // namespace aq::platform
