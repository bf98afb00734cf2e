// Files and directories, including the private-access rules for state that
// only the current user may open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/error.h"

namespace aq::platform {

// Why verifyPrivate refused a path.
extern const ErrorIdentity kNotOwnedByUser;      // "not owned by the current user"
extern const ErrorIdentity kOpenToOthers;        // "accessible to other users"
extern const ErrorIdentity kExtendedAccessList;  // "carries extra access list entries"
extern const ErrorIdentity kReachedThroughLink;  // "reached through a symbolic link"
extern const ErrorIdentity kWrongFileType;       // "not of the expected file type"
// readFile refusals.
extern const ErrorIdentity kNotRegularFile;      // "not a regular file"
extern const ErrorIdentity kFileTooLarge;        // "file too large"
// removeFileIfSame found another file at the path.
extern const ErrorIdentity kFileReplaced;        // "replaced by another file"

// True for the operating system's "no such file" error, wherever it is wrapped.
bool isNotFound(const Error& err);
// True for the operating system's "file exists" error, wherever it is wrapped.
bool isAlreadyExists(const Error& err);

enum class FileType { Regular, Directory, Symlink, Other };

struct TargetInfo {
  FileType type = FileType::Other;
  uint64_t size = 0;  // bytes, for a regular file
};

// The type and size of what path names, a final symbolic link followed.
Result<TargetInfo> targetInfo(const std::string& path);

// The path's own type, a final symbolic link not followed. A missing path is an
// error (see isNotFound).
Result<FileType> linkType(const std::string& path);
struct FileStatus {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
};
// linkType with the size in bytes (of the link itself for a link).
Result<FileStatus> linkStatus(const std::string& path);
// Convenience forms of linkType; any error counts as false.
bool isRealDirectory(const std::string& path);
bool isSymlink(const std::string& path);
bool isRegularFile(const std::string& path);

// Creates path and its missing parents. Parents get the location's default
// access; path itself is created with `mode` (ignored where modes do not exist).
// An existing path of any type is not an error here: callers check the type.
Status createDirectories(const std::string& path, unsigned mode = 0700);

// Creates the one directory path (its parent must exist) with `mode`. True when
// this call made it, false when something of any type already stood there.
Result<bool> createDirectory(const std::string& path, unsigned mode = 0700);

// The names of a directory's entries, "." and ".." left out, in no set order
// (also declared in directories.h).
Result<std::vector<std::string>> listDirectory(const std::string& path);

// Gives the path an access list that lets only the current user in, children
// of a directory included: on POSIX extended (and default) ACL entries are
// removed and the mode becomes 0700 for a directory, 0600 for a regular file.
// The path must be ours and must not be a symbolic link.
Status setPrivateAccess(const std::string& path);

// Checks that the path is as setPrivateAccess leaves it: owned by the current
// user, no access for anyone else, no extra access list entries, the expected
// type, and every component reached without a symbolic link.
Status verifyPrivate(const std::string& path, bool isDirectory);

struct ReadOptions {
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
  // Refuse symbolic links (not followed) and anything but a regular file.
  bool regularOnly = false;
};
Result<std::string> readFile(const std::string& path, const ReadOptions& opts = {});

// An open file, closed when dropped.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return handle_ >= 0; }
  const std::string& path() const { return path_; }

  Status write(std::string_view bytes);  // all of them
  Status sync();
  // Asks the system to start writing this range to storage now, without
  // waiting, so that a later sync() has less left to wait for. A hint: where
  // it cannot be given nothing happens.
  void startWriteback(uint64_t offset, uint64_t length);
  Status setMode(unsigned mode);
  // Takes the file's exclusive lock (the one lockFile takes) on this handle
  // without waiting: false when another holder has it. It lasts until close.
  Result<bool> tryLock();
  Status close();

 private:
  friend Result<File> createTempFile(const std::string&, std::string_view);
  friend Result<File> createNewFile(const std::string&, unsigned);
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

// A new file for writing only, with `mode` (owner-only as given), created
// exclusively: when the path exists in any form, a dangling link included,
// it fails with the system's "file exists" error and leaves the path alone.
Result<File> createNewFile(const std::string& path, unsigned mode = 0600);

// An open file for reading, closed when dropped.
class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool isOpen() const { return handle_ >= 0; }
  const std::string& path() const { return path_; }

  // The type and size of the file that is open, whatever the path names now.
  Result<TargetInfo> info() const;
  // Up to cap bytes into buf; 0 at the end of the file.
  Result<std::size_t> read(char* buf, std::size_t cap);
  // Flushes what others wrote to the file to storage (needs openForUpdate on
  // systems that flush only files open for writing).
  Status sync();

 private:
  friend Result<InputFile> openForReading(const std::string&);
  friend Result<InputFile> openForUpdate(const std::string&);
  InputFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Opens path for reading, a final symbolic link followed. Opening a pipe or
// device does not wait for its other end, so that callers can refuse it by
// its info() first.
Result<InputFile> openForReading(const std::string& path);
// The same, opened for reading and writing, so that sync() may flush it.
Result<InputFile> openForUpdate(const std::string& path);

// A new file "prefix" + random digits in dir, created exclusively (never an
// existing file) with owner-only access and not inherited by child processes.
Result<File> createTempFile(const std::string& dir, std::string_view prefix);

// Moves source over target (replacing it) in one step, then makes the rename
// durable by flushing the target's directory.
Status replaceFile(const std::string& source, const std::string& target);
// Moves source to target only while nothing stands at target, a dangling link
// included; otherwise fails with the system's "file exists" error, reading
// "open <target>: File exists" (the error createNewFile gives), and leaves
// both as they were. The move is made durable by flushing target's directory.
Status moveNoReplace(const std::string& source, const std::string& target);
// That same "file exists" error when anything stands at path, a dangling link
// included.
Status requireAbsent(const std::string& path);
Status syncDirectory(const std::string& dir);
Status removeFile(const std::string& path);

// Which file a path names: the volume (device) and the file's number on it.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the path itself, a final symbolic link not followed.
Result<FileIdentity> fileIdentity(const std::string& path);

// Everything the owner, mode and access-list tests of a path and a read of it
// depend on, a final symbolic link not followed: which file it is, its type,
// size, owner and mode, and its modification and change times in nanoseconds.
// The system sets the change time to the current time on every write, rename
// into place, owner, mode or access-list change, and nobody can set it back,
// so a stamp taken again later that still equals one whose change time was
// already in the past says the path was left alone in between. Where the
// platform keeps no such time the call fails and callers test the path anew.
struct FileStamp {
  FileType type = FileType::Other;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint64_t owner = 0;
  std::uint64_t group = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
Result<FileStamp> fileStamp(const std::string& path);

// Removes path only while it is still the file `expected` names. On Windows
// the check and the deletion go through one open handle, so a file swapped in
// between is never the one deleted; on POSIX the window between them is as
// small as two calls make it.
Status removeFileIfSame(const std::string& path, const FileIdentity& expected);

// Appends bytes to path in one write, creating it with `mode` when missing.
// A symbolic link at path is refused, never followed.
Status appendFile(const std::string& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace aq::platform
