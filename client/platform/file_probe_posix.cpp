/*
 * Answers questions about files with stat, realpath and plain reads, all of which follow links. A
 * failure carries errno together with the call and the path.
 */
#include "client/platform/file_probe.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace aq::platform {

namespace {

FileType typeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileType::Regular;
  if (S_ISDIR(st.st_mode)) return FileType::Directory;
  if (S_ISLNK(st.st_mode)) return FileType::Symlink;
  return FileType::Other;
}

}  // namespace

Result<FileType> followedType(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::system(errno, "stat " + path);
  return typeOf(st);
}

Result<std::int64_t> followedModifiedNanos(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::system(errno, "stat " + path);
#if defined(__APPLE__)
  // Apple's headers name the nanosecond timestamp differently.
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Result<std::string> resolveLinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return Error::system(errno, "realpath " + path);
  return std::string(resolved.get());
}

Result<std::string> readFilePrefix(const std::string& path, std::size_t n) {
  // O_NONBLOCK keeps a FIFO planted under the name from stalling the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::system(errno, "open " + path);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0) {
      // A signal arrived before any data did; nothing is lost by reading again.
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return Error::system(err, "read " + path);
    }
    // The file is shorter than n.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // Drops the unused zero bytes, so a 10-byte file read with n = 64 gives 10 bytes.
  out.resize(got);
  return out;
}

}  // namespace aq::platform
