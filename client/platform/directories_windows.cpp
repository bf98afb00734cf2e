/*
 * Reads, scans, creates and removes directories through the Win32 API. Each open handle or path is
 * turned into the same EntryInfo by infoOf, so results from entryInfo, info and readRegular can be
 * compared with each other. OpenDirectory owns one handle, which it closes when destroyed or
 * assigned over, while its lookups join the entry name to the stored path. Failures come back as a
 * Status or Result built from the system error code, so that code has to be picked up before
 * another system call replaces it.
 */
#include "client/platform/directories.h"

#include <random>

#include "client/platform/paths.h"
#include "client/platform/windows_support.h"

namespace aq::platform {

using win::Handle;

namespace {

// Gives 12 characters drawn from 36, enough that a clash is rare; createTempDirectory still
// retries on one. The generator is per thread, so concurrent callers need no lock.
std::string randomName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 gen{std::random_device{}() ^ static_cast<unsigned>(::GetCurrentProcessId())};
  // Both bounds are inclusive and sizeof counts the terminator: 37 - 2 = 35, the index of '9'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (int i = 0; i < 12; ++i) out.push_back(kAlphabet[pick(gen)]);
  return out;
}

// Expects st to have been read from h itself, since the type is drawn from both.
EntryInfo infoOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& st) {
  EntryInfo info;
  // Only a disk handle has attributes that tell files from directories; a pipe or a console
  // becomes Other.
  info.type = ::GetFileType(h) == FILE_TYPE_DISK ? win::fileTypeOf(st.dwFileAttributes) : FileType::Other;
  info.device = st.dwVolumeSerialNumber;
  // The halves are widened before the shift because a DWORD has just 32 bits. High 1 and low 2
  // give 4294967298.
  info.inode = (static_cast<uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow);
  info.modifiedNanos = win::unixNanos(st.ftLastWriteTime);
  return info;
}

// Passing false asks for the entry itself and not the target of a link. Attribute access is enough
// here, so the contents need not be readable.
Result<EntryInfo> linkInfo(const std::string& path) {
  AQ_ASSIGN(Handle h, win::openExisting(path, FILE_READ_ATTRIBUTES, false));
  AQ_ASSIGN(BY_HANDLE_FILE_INFORMATION st, win::handleInformation(h.get(), path));
  return infoOf(h.get(), st);
}

// The first code means the last component is absent, the second that a directory on the way to it
// is.
bool missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

}  // namespace

Result<EntryInfo> entryInfo(const std::string& path) { return linkInfo(path); }

// The directory stays open (its handle is dir_) for as long as the object
// lives. Windows has no lookups relative to a handle in its documented
// interface, so entries are reached by their full path.
OpenDirectory::OpenDirectory(OpenDirectory&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

// Closes the handle held so far before taking the other's, which is left null so that its
// destructor closes nothing. Without the self check, assigning an object to itself would close the
// handle it goes on using.
OpenDirectory& OpenDirectory::operator=(OpenDirectory&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::CloseHandle(static_cast<HANDLE>(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenDirectory::~OpenDirectory() {
  if (dir_ != nullptr) ::CloseHandle(static_cast<HANDLE>(dir_));
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all. It opens ordinary
// files too, so the attributes are checked afterwards.
Result<OpenDirectory> OpenDirectory::open(const std::string& path) {
  // Sharing deletion as well, so that the directory can be removed while it
  // is open, as on POSIX.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + path);
  // Owned from here on, so the early returns below close it; release() hands it to the
  // OpenDirectory at the end.
  Handle dir(h);
  AQ_ASSIGN(BY_HANDLE_FILE_INFORMATION st, win::handleInformation(dir.get(), path));
  if ((st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return win::systemError(ERROR_DIRECTORY, "open " + path);
  }
  return OpenDirectory(dir.release(), path);
}

Result<std::vector<std::string>> OpenDirectory::names() const { return listDirectory(path_); }

// Calls visit once per entry, in the order the system returns them, and stops at the first
// failure, which becomes the result.
Status OpenDirectory::scan(const EntryVisitor& visit) const {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(win::widen(joinPath(path_, "*")).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // No match at all, not even "." or "..", is an empty directory and not an error.
    if (err == ERROR_FILE_NOT_FOUND) return Status::success();
    return win::systemError(err, "readdir " + path_);
  }
  Status result = Status::success();
  DWORD err = 0;
  for (;;) {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      result = visit(win::narrow(name), win::fileTypeOf(found.dwFileAttributes));
      if (!result.ok()) break;
    }
    if (!::FindNextFileW(search, &found)) {
      // Kept now because FindClose may overwrite the last error.
      err = ::GetLastError();
      break;
    }
  }
  ::FindClose(search);
  // Has to come before the check of err: when the visitor stopped the loop, err is still 0 and
  // would be reported as a system error.
  if (!result.ok()) return result;
  if (err != ERROR_NO_MORE_FILES) return win::systemError(err, "readdir " + path_);
  return Status::success();
}

Result<EntryInfo> OpenDirectory::info(const std::string& name) const { return linkInfo(joinPath(path_, name)); }

// The text and the info come from one handle, so they describe the same file even if the name is
// given to another in between. On failure *info is left untouched.
Result<std::string> OpenDirectory::readRegular(const std::string& name, std::size_t maxBytes,
                                               EntryInfo* info) const {
  const std::string path = joinPath(path_, name);
  AQ_ASSIGN(Handle h, win::openExisting(path, GENERIC_READ, false));
  ReadOptions opts;
  opts.maxBytes = maxBytes;
  opts.regularOnly = true;
  BY_HANDLE_FILE_INFORMATION st{};
  AQ_ASSIGN(std::string text, win::readOpenHandle(h.get(), path, opts, &st));
  if (info != nullptr) *info = infoOf(h.get(), st);
  return text;
}

// Tries new random names until CreateDirectoryW makes one. That call fails on an existing name, so
// a directory made by someone else is never returned.
Result<std::string> createTempDirectory(const std::string& dir, std::string_view prefix) {
  const std::string pattern = joinPath(dir, std::string(prefix) + "*");
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = joinPath(dir, std::string(prefix) + randomName());
    if (::CreateDirectoryW(win::widen(path).c_str(), nullptr)) {
      Status narrowed = setPrivateAccess(path);
      // When access cannot be narrowed, the new directory is taken away again and the caller gets
      // the reason.
      if (!narrowed.ok()) {
        ::RemoveDirectoryW(win::widen(path).c_str());
        return Error::wrap("mkdirtemp " + pattern, narrowed.error());
      }
      return path;
    }
    DWORD err = ::GetLastError();
    // Only a taken name is worth another try. A missing parent, for example, would fail the same
    // way each time.
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return win::systemError(err, "mkdirtemp " + pattern);
  }
  return win::systemError(ERROR_ALREADY_EXISTS, "mkdirtemp " + pattern);
}

namespace {

// A read-only file refuses deletion until the attribute goes.
bool deleteFile(const std::wstring& wide) {
  // On false the last error tells why, and removeAll reads it.
  if (::DeleteFileW(wide.c_str())) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  // Reading the attributes may have changed the last error, so the refusal that led here is put
  // back.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  ::SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return ::DeleteFileW(wide.c_str()) != 0;
}

}  // namespace

// Removes depth first, since RemoveDirectoryW takes only empty directories. A path that does not
// exist counts as removed.
Status removeAll(const std::string& path) {
  const std::wstring wide = win::widen(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (missing(err)) return Status::success();
    return win::systemError(err, "lstat " + path);
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link or junction to a directory is itself a directory entry: removing
  // it leaves its target alone, and nothing below it is visited.
  if (directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // The names are collected before anything is deleted, so the listing is not disturbed by the
    // removals.
    AQ_ASSIGN(std::vector<std::string> names, listDirectory(path));
    for (const std::string& name : names) AQ_TRY(removeAll(joinPath(path, name)));
  }
  bool removed = directory ? ::RemoveDirectoryW(wide.c_str()) != 0 : deleteFile(wide);
  // An entry that someone else removed in the meantime is as good as removed here.
  if (!removed && !missing(::GetLastError())) return win::lastError("remove " + path);
  return Status::success();
}

}  // namespace aq::platform
