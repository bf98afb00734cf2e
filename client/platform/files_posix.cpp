/*
 * Wraps POSIX file calls and reports failures as Errors that carry the errno, the operation and
 * the path, or one of the fixed identities defined below. A new file's usual path is
 * createTempFile or createNewFile, then write, sync and close on the File, then replaceFile or
 * moveNoReplace, which flush the target's directory. setPrivateAccess and verifyPrivate form a
 * pair: the first clears access lists and sets the mode, the second tests the same properties
 * without changing anything. File and InputFile each own one descriptor, with -1 meaning none.
 * Because errno is overwritten by later calls, it is copied before any cleanup.
 */
#include "client/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "client/platform/paths.h"
#include "client/platform/posix_acl.h"
#include "client/platform/read_posix.h"

namespace aq::platform {

const ErrorIdentity kNotOwnedByUser{"not owned by the current user"};
const ErrorIdentity kOpenToOthers{"accessible to other users"};
const ErrorIdentity kExtendedAccessList{"carries extra access list entries"};
const ErrorIdentity kReachedThroughLink{"reached through a symbolic link"};
const ErrorIdentity kWrongFileType{"not of the expected file type"};
const ErrorIdentity kNotRegularFile{"not a regular file"};
const ErrorIdentity kFileTooLarge{"file too large"};
const ErrorIdentity kFileReplaced{"replaced by another file"};

namespace {

// Wraps the fixed identity in the path, so the message names the file while callers can still test
// the reason with is().
Error pathError(const std::string& path, const ErrorIdentity& why) {
  return Error::wrap(path, Error::fixed(why));
}

// A file system without extended attributes cannot hold an access list in one, so both users of
// this test treat the error as "no list". The two codes are equal on Linux but may differ
// elsewhere.
bool xattrUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// An attribute that is already missing counts as removed, so repeating the call does no harm. The
// l-form of the call acts on a link itself, never on its target.
Status removeAcl(const std::string& path, const char* name) {
  if (::lremovexattr(path.c_str(), name) == 0) return Status::success();
  int err = errno;
  if (err == ENODATA || xattrUnsupported(err)) return Status::success();
  return Error::system(err, "removexattr " + path);
}

bool hasType(const struct stat& st, bool isDirectory) {
  return isDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// A random-looking decimal suffix for temporary names; exclusiveness comes from
// O_EXCL, the randomness only keeps collisions rare.
std::string randomDigits() {
  // One generator per thread, so no lock is needed. A forked child inherits its parent's generator
  // state and can draw the same digits; O_EXCL in createTempFile then makes one of the two try
  // again.
  thread_local std::mt19937 gen{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  return std::to_string(gen());
}

}  // namespace

// With fd at 0 or above the open file is examined and path serves only for messages; otherwise
// path itself is, a final link not followed. True means the mode bits tell the whole story, which
// includes having no list at all.
Result<bool> aclIsTrivial(const std::string& path, const char* name, int fd) {
  std::vector<unsigned char> buf(256);
  auto get = [&](void* data, std::size_t size) {
    return fd >= 0 ? ::fgetxattr(fd, name, data, size) : ::lgetxattr(path.c_str(), name, data, size);
  };
  ssize_t n;
  // The first 256 bytes have room for 31 entries (4 + 31 * 8 = 252). On ERANGE the needed size is
  // asked for and 64 bytes added, room for 8 more entries, because the list can grow between the
  // two calls. If it outgrows even that, the loop goes round again.
  for (;;) {
    n = get(buf.data(), buf.size());
    if (n >= 0) break;
    int err = errno;
    if (err == ENODATA || xattrUnsupported(err)) return true;
    if (err != ERANGE) return Error::system(err, "getxattr " + path);
    ssize_t need = get(nullptr, 0);
    if (need < 0) return Error::system(errno, "getxattr " + path);
    buf.resize(static_cast<std::size_t>(need) + 64);
  }
  // Layout: a 4-byte version header, then 8-byte entries of tag (2 bytes),
  // permissions (2 bytes) and id (4 bytes), little-endian. A POSIX ACL that
  // holds only the owner, group and other entries says no more than the mode
  // bits do; anything else (named users or groups, a mask) grants access that
  // the mode does not show.
  constexpr std::size_t kHeader = 4, kEntry = 8;
  const std::size_t size = static_cast<std::size_t>(n);
  // A list that cannot be parsed is reported as not trivial, so a caller refuses it rather than
  // guesses. Three plain entries give 28 bytes and pass; 30 bytes would leave 2 over and fail.
  if (size < kHeader || (size - kHeader) % kEntry != 0) return false;
  for (std::size_t off = kHeader; off < size; off += kEntry) {
    // The low byte comes first: bytes 02 00 give tag 2, a named user, and end the scan with false.
    unsigned tag = buf[off] | (buf[off + 1] << 8);
    constexpr unsigned kUserObj = 0x01, kGroupObj = 0x04, kOther = 0x20;
    if (tag != kUserObj && tag != kGroupObj && tag != kOther) return false;
  }
  return true;
}

// Looks for the System error inside any wrapping. An error without one, such as a fixed identity
// from pathError, gives false.
bool isNotFound(const Error& err) {
  const Error* sys = err.find(Error::Kind::System);
  return sys != nullptr && sys->sysErrno() == ENOENT;
}

bool isAlreadyExists(const Error& err) {
  const Error* sys = err.find(Error::Kind::System);
  return sys != nullptr && sys->sysErrno() == EEXIST;
}

Result<FileType> linkType(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  if (S_ISLNK(st.st_mode)) return FileType::Symlink;
  if (S_ISDIR(st.st_mode)) return FileType::Directory;
  if (S_ISREG(st.st_mode)) return FileType::Regular;
  return FileType::Other;
}

Result<FileStatus> linkStatus(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  // The type starts as Other, so pipes, sockets and devices need no branch of their own.
  FileStatus out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    out.type = FileType::Symlink;
  } else if (S_ISDIR(st.st_mode)) {
    out.type = FileType::Directory;
  } else if (S_ISREG(st.st_mode)) {
    out.type = FileType::Regular;
  }
  return out;
}

namespace {
// A failed lstat gives false whatever its cause, so false from the helpers built on this does not
// prove that the path is missing. Callers who must know use linkType and isNotFound.
bool linkTypeIs(const std::string& path, FileType want) {
  auto t = linkType(path);
  return t.ok() && *t == want;
}
}  // namespace

namespace {
TargetInfo infoOf(const struct stat& st) {
  TargetInfo info;
  if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  } else if (S_ISREG(st.st_mode)) {
    info.type = FileType::Regular;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Symlink;
  }
  // A negative st_size would turn into a huge unsigned number, so it is reported as 0.
  info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return info;
}
}  // namespace

Result<TargetInfo> targetInfo(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link fails with ENOENT and looks like a missing path to
  // isNotFound.
  if (::stat(path.c_str(), &st) != 0) return Error::system(errno, "stat " + path);
  return infoOf(st);
}

bool isRealDirectory(const std::string& path) { return linkTypeIs(path, FileType::Directory); }
bool isSymlink(const std::string& path) { return linkTypeIs(path, FileType::Symlink); }
bool isRegularFile(const std::string& path) { return linkTypeIs(path, FileType::Regular); }

// Tries the directory itself first and climbs only when a parent is missing. For a/b/leaf with
// nothing there, mkdir fails on leaf, then on a/b, then succeeds on a, and the calls unwind making
// a/b and leaf.
Status createDirectories(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return Status::success();
  int err = errno;
  if (err == EEXIST) return Status::success();
  std::string parent = parentPath(path);
  // Only ENOENT can be cured by making parents. A path that is its own parent has nothing above
  // it, and without this test the recursion would not end.
  if (err != ENOENT || parent == path) return Error::system(err, "mkdir " + path);
  // Parents take the default mode so that they look like any other directory
  // the user makes there; only the named directory is ours alone.
  AQ_TRY(createDirectories(parent, 0777));
  // Another process may have made the directory since the first attempt, so EEXIST is a success
  // here as well.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) return Status::success();
  return Error::system(errno, "mkdir " + path);
}

Result<bool> createDirectory(const std::string& path, unsigned mode) {
  // Existence is learned from mkdir itself, not from a test beforehand, so when several callers
  // race for one path exactly one of them gets true.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  if (errno == EEXIST) return false;
  return Error::system(errno, "mkdir " + path);
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Error::system(errno, "open " + path);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be zero before the loop.
  errno = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    // The view points into memory that the next readdir may overwrite; emplace_back makes the copy
    // that outlives it.
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Error::system(err, "readdir " + path);
  return names;
}

// Link, type and owner are tested before anything is changed, so a refused path keeps its access
// as it was. A failure in a later step does not undo the earlier ones.
Status setPrivateAccess(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  if (S_ISLNK(st.st_mode)) return pathError(path, kReachedThroughLink);
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (!isDirectory && !S_ISREG(st.st_mode)) return pathError(path, kWrongFileType);
  // root could chmod another user's file; the file would still not be ours.
  if (st.st_uid != ::geteuid()) return pathError(path, kNotOwnedByUser);
  // While an extended list is present, the group bits given to chmod set the list's mask and not
  // the owning group's entry. With the list gone first, the mode alone decides. The default list
  // exists on directories only and would pass its entries on to new children.
  AQ_TRY(removeAcl(path, kAccessAclName));
  if (isDirectory) AQ_TRY(removeAcl(path, kDefaultAclName));
  if (::chmod(path.c_str(), isDirectory ? 0700 : 0600) != 0) return Error::system(errno, "chmod " + path);
  return Status::success();
}

Status verifyPrivate(const std::string& path, bool isDirectory) {
  AQ_ASSIGN(std::string abs, absolutePath(path));
  struct stat st;
  // Each component by itself, so that a link anywhere on the way is seen.
  // "/" itself is the one prefix of the root path; abs has no empty components.
  std::size_t i = 1;
  // For /a/bc the prefixes are /a (i=1, j=2) and /a/bc (i=3, j=5), then i=6 ends the loop. After
  // it, st describes the last prefix, which is the path itself, and the tests below rely on that.
  // Parents are checked for links only, not for owner or mode.
  while (i <= abs.size()) {
    std::size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    std::string prefix = abs.substr(0, std::max<std::size_t>(j, 1));
    i = j + 1;
    if (::lstat(prefix.c_str(), &st) != 0) return Error::system(errno, "lstat " + prefix);
    if (S_ISLNK(st.st_mode)) return pathError(prefix, kReachedThroughLink);
  }
  if (!hasType(st, isDirectory)) return pathError(abs, kWrongFileType);
  if (st.st_uid != ::geteuid()) return pathError(abs, kNotOwnedByUser);
  // Any group or other bit refuses the path: 0640 & 077 leaves 040, while 0600 and 0700 leave 0.
  if ((st.st_mode & 077) != 0) return pathError(abs, kOpenToOthers);
  // The mode alone is not enough: a list with a named user and an empty mask still shows as 0600.
  AQ_ASSIGN(bool accessTrivial, aclIsTrivial(abs, kAccessAclName));
  if (!accessTrivial) return pathError(abs, kExtendedAccessList);
  if (isDirectory) {
    AQ_ASSIGN(bool defaultTrivial, aclIsTrivial(abs, kDefaultAclName));
    if (!defaultTrivial) return pathError(abs, kExtendedAccessList);
  }
  return Status::success();
}

// Takes over fd and closes it on every return, errors included, so the caller must not close it
// again. If seen is given, it receives the status as it was before reading, and only once the type
// and size tests have passed.
Result<std::string> readOpenFile(int fd, const std::string& path, const ReadOptions& opts,
                                 struct stat* seen) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks the descriptor, not the path, so the file tested is the very one that is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Error::system(errno, "stat " + path);
  const bool regular = S_ISREG(st.st_mode);
  if (opts.regularOnly && !regular) return pathError(path, kNotRegularFile);
  if (regular && static_cast<uint64_t>(st.st_size) > opts.maxBytes) {
    return pathError(path, kFileTooLarge);
  }
  if (seen != nullptr) *seen = st;
  std::string out;
  // For a regular file one byte more than its size: a read that comes back
  // short of what was asked has reached its end, which saves asking again,
  // and a file that grew meanwhile is read on to its end.
  out.resize(regular ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  std::size_t used = 0;
  for (;;) {
    // Doubling here keeps want above zero. A read of zero bytes returns 0, which would be taken
    // for the end of the file.
    if (used == out.size()) out.resize(out.size() * 2);
    const std::size_t want = out.size() - used;
    ssize_t n = ::read(fd, out.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno, "read " + path);
    }
    used += static_cast<std::size_t>(n);
    // Tested again after each read because a file can grow after fstat, and a pipe has no size to
    // test beforehand. Exactly maxBytes bytes are still accepted.
    if (used > opts.maxBytes) return pathError(path, kFileTooLarge);
    // A 5-byte regular file gets a 6-byte buffer, the read returns 5, and the loop ends after one
    // call. A pipe may return less than asked at any time, so there only 0 marks the end.
    if (n == 0 || (regular && static_cast<std::size_t>(n) < want)) break;
  }
  out.resize(used);
  return out;
}

Result<std::string> readFile(const std::string& path, const ReadOptions& opts) {
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NONBLOCK keeps a FIFO from stalling the open before fstat can refuse it.
  if (opts.regularOnly) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW makes open fail with ELOOP on a final link; callers get the same refusal as for a
    // directory or pipe.
    if (opts.regularOnly && err == ELOOP) return pathError(path, kNotRegularFile);
    return Error::system(err, "open " + path);
  }
  return readOpenFile(fd, path, opts);
}

// The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the descriptor it is meant to keep.
  if (this != &other) {
    if (isOpen()) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  // An error from this close is lost; a caller who needs to hear of it calls close() first.
  if (isOpen()) ::close(static_cast<int>(handle_));
}

Status File::write(std::string_view bytes) {
  if (!isOpen()) return Error::system(EBADF, "write " + path_);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // The system may take fewer bytes than offered, so the loop advances by n until none are left.
    // Empty input on an open file succeeds without a call.
    ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno, "write " + path_);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Status::success();
}

Status File::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return Error::system(errno, "sync " + path_);
  return Status::success();
}

void File::startWriteback(uint64_t offset, uint64_t length) {
#ifdef __linux__
  (void)::sync_file_range(static_cast<int>(handle_), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

Status File::setMode(unsigned mode) {
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode)) != 0) {
    return Error::system(errno, "chmod " + path_);
  }
  return Status::success();
}

// flock ties the lock to the open file, not to the process, so a second open of the same path,
// even in this process, is refused while the first holds it.
Result<bool> File::tryLock() {
  int rc;
  do {
    rc = ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Error::system(errno, "lock " + path_);
}

// The handle becomes -1 before the result is known, so a second close reports EBADF and the
// destructor does nothing. path_ is kept, which lets callers pass path() to replaceFile
// afterwards.
Status File::close() {
  if (!isOpen()) return Error::system(EBADF, "close " + path_);
  // The descriptor is gone after close(2) whatever it returns; never retry.
  int rc = ::close(static_cast<int>(std::exchange(handle_, -1)));
  if (rc != 0) return Error::system(errno, "close " + path_);
  return Status::success();
}

Result<File> createNewFile(const std::string& path, unsigned mode) {
  // O_EXCL also refuses a symbolic link, dangling or not, in the final component.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error::system(errno, "open " + path);
  // From here the File owns fd, so an early return from AQ_TRY closes it.
  File file(fd, path);
  // The umask may have taken bits away; the caller asked for exactly these.
  AQ_TRY(file.setMode(mode));
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (isOpen()) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (isOpen()) ::close(static_cast<int>(handle_));
}

Result<TargetInfo> InputFile::info() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Error::system(errno, "stat " + path_);
  return infoOf(st);
}

// One successful read per call, which may return less than cap before the end. Callers loop until
// 0, and cap must be above 0 or the result looks like the end.
Result<std::size_t> InputFile::read(char* buf, std::size_t cap) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, cap);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::system(errno, "read " + path_);
  }
}

Status InputFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return Error::system(errno, "sync " + path_);
  return Status::success();
}

namespace {

// O_NONBLOCK applies to the open alone and is cleared before the descriptor is handed out; the
// other status flags stay as they were.
Result<int> openBlocking(const std::string& path, int access) {
  int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::system(errno, "open " + path);
  // Reads block as usual once the file is open.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::system(err, "open " + path);
  }
  return fd;
}

}  // namespace

Result<InputFile> openForReading(const std::string& path) {
  AQ_ASSIGN(int fd, openBlocking(path, O_RDONLY));
  return InputFile(fd, path);
}

Result<InputFile> openForUpdate(const std::string& path) {
  AQ_ASSIGN(int fd, openBlocking(path, O_RDWR));
  return InputFile(fd, path);
}

// Only a name collision is retried, with new digits each time. Any other error, such as a missing
// directory, ends the first attempt. Messages show prefix* because no single name is to blame.
Result<File> createTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = joinPath(dir, std::string(prefix) + randomDigits());
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd, name);
    if (errno != EEXIST) return Error::system(errno, "createtemp " + joinPath(dir, std::string(prefix) + "*"));
  }
  return Error::system(EEXIST, "createtemp " + joinPath(dir, std::string(prefix) + "*"));
}

Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::system(errno, "open " + dir);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory; the rename stands regardless.
  if (rc != 0 && err != EINVAL) return Error::system(err, "sync " + dir);
  return Status::success();
}

// Flushes the directory but not the contents of source, so the caller must sync the file before
// this. If the flush fails, the error comes back although target has already been replaced.
Status replaceFile(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return Error::system(errno, "rename " + source + " " + target);
  }
  return syncDirectory(parentPath(target));
}

Status requireAbsent(const std::string& path) {
  struct stat st;
  // lstat sees a dangling link, which stat would report as missing. Success holds for this moment
  // only; exclusion comes from the O_EXCL open or from moveNoReplace.
  if (::lstat(path.c_str(), &st) == 0) return Error::system(EEXIST, "open " + path);
  if (errno != ENOENT) return Error::system(errno, "open " + path);
  return Status::success();
}

Status moveNoReplace(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST) return Error::system(EEXIST, "open " + target);
    if (err != EINVAL && err != ENOSYS) return Error::system(err, "rename " + source + " " + target);
    // A file system without the no-replace rename: a hard link cannot replace
    // anything either, and dropping the old name then finishes the move.
    if (::link(source.c_str(), target.c_str()) != 0) {
      err = errno;
      if (err == EEXIST) return Error::system(EEXIST, "open " + target);
      return Error::system(err, "link " + source + " " + target);
    }
    // Until this unlink both names lead to the same file. Directories cannot be hard linked, so
    // this fallback moves files only.
    if (::unlink(source.c_str()) != 0) return Error::system(errno, "remove " + source);
  }
  return syncDirectory(parentPath(target));
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::system(errno, "remove " + path);
  return Status::success();
}

Result<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  // Inode numbers repeat across devices, so both numbers are needed to tell files apart.
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  FileStamp out;
  out.type = S_ISLNK(st.st_mode)   ? FileType::Symlink
             : S_ISDIR(st.st_mode) ? FileType::Directory
             : S_ISREG(st.st_mode) ? FileType::Regular
                                   : FileType::Other;
  out.volume = static_cast<std::uint64_t>(st.st_dev);
  out.index = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  // This is the whole st_mode with the file type bits, so a private regular file gives 0100600,
  // not 0600.
  out.mode = static_cast<std::uint32_t>(st.st_mode);
  out.owner = static_cast<std::uint64_t>(st.st_uid);
  out.group = static_cast<std::uint64_t>(st.st_gid);
  // 2 seconds and 5 nanoseconds become 2000000005.
  auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
  };
#ifdef __APPLE__
  out.modifiedNs = ns(st.st_mtimespec);
  out.changedNs = ns(st.st_ctimespec);
#else
  out.modifiedNs = ns(st.st_mtim);
  out.changedNs = ns(st.st_ctim);
#endif
  return out;
}

// A path that is already gone returns the lstat error, for which isNotFound is true, and not
// kFileReplaced.
Status removeFileIfSame(const std::string& path, const FileIdentity& expected) {
  AQ_ASSIGN(FileIdentity now, fileIdentity(path));
  if (now != expected) return pathError(path, kFileReplaced);
  return removeFile(path);
}

Status appendFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // mode counts only when the file is created, and the umask may reduce it, unlike in
  // createNewFile. Empty input still creates the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error::system(errno, "open " + path);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::system(err, "write " + path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result is passed on.
  if (::close(fd) != 0) return Error::system(errno, "close " + path);
  return Status::success();
}

}  // namespace aq::platform
