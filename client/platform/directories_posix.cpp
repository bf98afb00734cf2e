/*
 * Lists, examines, reads and removes directory entries through POSIX calls, turning errno into an
 * Error that names the path. An OpenDirectory owns one directory stream: open creates it, a move
 * hands it on, and the destructor closes it. Its names and scan walk that stream, while info and
 * readRegular look names up relative to the stream's descriptor. Both walks share a single read
 * position and rewind it first, so a visitor must not start another walk on the same object.
 */
#include "client/platform/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "client/platform/paths.h"
#include "client/platform/read_posix.h"

namespace aq::platform {

namespace {

FileType typeOf(mode_t mode) {
  if (S_ISLNK(mode)) return FileType::Symlink;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISREG(mode)) return FileType::Regular;
  // FIFOs, sockets and devices.
  return FileType::Other;
}

// Twelve characters out of 36. The name only has to be unlikely to collide; createTempDirectory
// deals with a name already taken.
std::string randomName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 gen{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  // Both bounds are inclusive and sizeof counts the closing NUL: 37 - 2 = 35, the index of the
  // last character.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (int i = 0; i < 12; ++i) out.push_back(kAlphabet[pick(gen)]);
  return out;
}

EntryInfo infoOf(const struct stat& st) {
  EntryInfo info;
  info.type = typeOf(st.st_mode);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  info.modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

DIR* streamOf(void* p) { return static_cast<DIR*>(p); }

}  // namespace

Result<EntryInfo> entryInfo(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  return infoOf(st);
}

// The source keeps a null stream, so its destructor closes nothing.
OpenDirectory::OpenDirectory(OpenDirectory&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

OpenDirectory& OpenDirectory::operator=(OpenDirectory&& other) noexcept {
  // Without this test a self-move would close the stream and then keep the closed pointer.
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(streamOf(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenDirectory::~OpenDirectory() {
  if (dir_ != nullptr) ::closedir(streamOf(dir_));
}

Result<OpenDirectory> OpenDirectory::open(const std::string& path) {
  // Anything but a directory fails here; a link to a directory is followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::system(errno, "open " + path);
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error::system(err, "open " + path);
  }
  return OpenDirectory(dir, path);
}

Result<std::vector<std::string>> OpenDirectory::names() const {
  DIR* dir = streamOf(dir_);
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return Error::system(errno, "readdir " + path_);
      return names;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Copied, because the next readdir may reuse the entry's memory.
    names.emplace_back(name);
  }
}

Status OpenDirectory::scan(const EntryVisitor& visit) const {
  DIR* dir = streamOf(dir_);
  ::rewinddir(dir);
  for (;;) {
    // Cleared on every pass, since visit may itself have left errno set.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return Error::system(errno, "readdir " + path_);
      return Status::success();
    }
    // Points into the entry, so visit must copy a name it wants to keep.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileType type = FileType::Other;
    switch (e->d_type) {
      case DT_REG: type = FileType::Regular; break;
      case DT_DIR: type = FileType::Directory; break;
      case DT_LNK: type = FileType::Symlink; break;
      case DT_UNKNOWN: {
        // Some file systems leave the type to a look of its own.
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone since the listing
          return Error::system(errno, "lstat " + joinPath(path_, std::string(name)));
        }
        type = typeOf(st.st_mode);
        break;
      }
      default: break;
    }
    AQ_TRY(visit(name, type));
  }
}

Result<EntryInfo> OpenDirectory::info(const std::string& name) const {
  struct stat st;
  if (::fstatat(::dirfd(streamOf(dir_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::system(errno, "lstat " + joinPath(path_, name));
  }
  return infoOf(st);
}

Result<std::string> OpenDirectory::readRegular(const std::string& name, std::size_t maxBytes,
                                               EntryInfo* info) const {
  const std::string path = joinPath(path_, name);
  // O_NONBLOCK keeps a FIFO from stalling the open before fstat can refuse it.
  int fd = ::openat(::dirfd(streamOf(dir_)), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW makes the open of a final link fail with ELOOP.
    if (err == ELOOP) return Error::wrap(path, Error::fixed(kNotRegularFile));
    return Error::system(err, "open " + path);
  }
  ReadOptions opts;
  opts.maxBytes = maxBytes;
  opts.regularOnly = true;
  struct stat st;
  // A failed read returns here and leaves *info untouched. st is filled along with the read, not
  // by a second lookup of the name.
  AQ_ASSIGN(std::string text, readOpenFile(fd, path, opts, &st));
  if (info != nullptr) *info = infoOf(st);
  return text;
}

Result<std::string> createTempDirectory(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + randomName());
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a taken name is worth another try; a missing parent or denied access would fail each
    // time.
    if (errno != EEXIST) return Error::system(errno, "mkdirtemp " + joinPath(dir, std::string(prefix) + "*"));
  }
  return Error::system(EEXIST, "mkdirtemp " + joinPath(dir, std::string(prefix) + "*"));
}

Status removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::success();
    return Error::system(errno, "lstat " + path);
  }
  // The type comes from lstat, so a link to a directory goes to unlink below and its target stays.
  if (S_ISDIR(st.st_mode)) {
    AQ_ASSIGN(std::vector<std::string> names, listDirectory(path));
    // Children go first, because rmdir accepts only an empty directory. The first failure ends the
    // removal and leaves the rest in place.
    for (const std::string& name : names) AQ_TRY(removeAll(joinPath(path, name)));
    // ENOENT means that something else removed it meanwhile, which is the result wanted.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Error::system(errno, "remove " + path);
    return Status::success();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::system(errno, "remove " + path);
  return Status::success();
}

}  // namespace aq::platform
