/*
 * Carries out file work through Win32 calls, taking UTF-8 paths that are widened for each call and
 * returning failures as errors that name the operation and path. Callers can write a file made by
 * createTempFile or createNewFile, sync and close it, then put it in place with replaceFile or
 * moveNoReplace, which share one retry loop. File and InputFile each own a raw handle, with -1
 * marking none. Private access has two halves that must agree: setPrivateAccess writes a protected
 * one-entry list, and verifyPrivate accepts that form alone.
 */
#include "client/platform/files.h"

#include <aclapi.h>
#include <sddl.h>

#include <random>
#include <thread>
#include <vector>

#include "client/platform/paths.h"
#include "client/platform/windows_support.h"

namespace aq::platform {

using win::Handle;

// These identities stay recognisable after pathError has wrapped them with a path, so a caller
// tests the reason with is() and need not read the message text.
const ErrorIdentity kNotOwnedByUser{"not owned by the current user"};
const ErrorIdentity kOpenToOthers{"accessible to other users"};
const ErrorIdentity kExtendedAccessList{"carries extra access list entries"};
const ErrorIdentity kReachedThroughLink{"reached through a symbolic link"};
const ErrorIdentity kWrongFileType{"not of the expected file type"};
const ErrorIdentity kNotRegularFile{"not a regular file"};
const ErrorIdentity kFileTooLarge{"file too large"};
const ErrorIdentity kFileReplaced{"replaced by another file"};

namespace {

Error pathError(const std::string& path, const ErrorIdentity& why) {
  return Error::wrap(path, Error::fixed(why));
}

std::string randomDigits() {
  // One generator per thread needs no locking. The digits may repeat a name already on disk;
  // createTempFile settles that with CREATE_NEW and another try.
  thread_local std::mt19937 gen{std::random_device{}() ^ static_cast<unsigned>(::GetCurrentProcessId())};
  return std::to_string(gen());
}

Status writeAll(HANDLE h, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // WriteFile counts in 32 bits, while size_t can be wider, so a cast without the cap could cut
    // the length short. 2.5 GiB goes out as 1, 1 and 0.5 GiB. Empty input makes no call and
    // succeeds.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr)) return win::lastError("write " + path);
    p += n;
    left -= n;
  }
  return Status::success();
}

// These codes can come from another process holding the file for a moment. Access denied can also
// be permanent, so the caller must bound its retries.
bool retryableRename(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool isNotFound(const Error& err) {
  // The system error may lie beneath wrapping context, hence the search. An error without one is
  // never "not found". A missing parent directory counts as much as a missing last name.
  const Error* sys = err.find(Error::Kind::System);
  return sys != nullptr && (sys->sysErrno() == ERROR_FILE_NOT_FOUND || sys->sysErrno() == ERROR_PATH_NOT_FOUND);
}

bool isAlreadyExists(const Error& err) {
  const Error* sys = err.find(Error::Kind::System);
  return sys != nullptr && (sys->sysErrno() == ERROR_FILE_EXISTS || sys->sysErrno() == ERROR_ALREADY_EXISTS);
}

namespace {

std::uint64_t sizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  // Widening must come before the shift, since shifting a 32-bit value by 32 is undefined. High 1
  // and low 5 give 4294967301.
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// What an open handle is: pipes and devices are neither files nor directories.
TargetInfo targetOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  TargetInfo out;
  out.type = ::GetFileType(h) == FILE_TYPE_DISK ? win::fileTypeOf(info.dwFileAttributes) : FileType::Other;
  if (out.type == FileType::Regular) out.size = sizeOf(info);
  return out;
}

}  // namespace

Result<TargetInfo> targetInfo(const std::string& path) {
  AQ_ASSIGN(Handle h, win::openExisting(path, FILE_READ_ATTRIBUTES, true));
  AQ_ASSIGN(BY_HANDLE_FILE_INFORMATION info, win::handleInformation(h.get(), path));
  return targetOf(h.get(), info);
}

Result<FileStatus> linkStatus(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // This reads the attributes of the name itself without following a link, which is what lets
  // linkType report Symlink and verifyPrivate refuse one.
  if (!::GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return win::lastError("lstat " + path);
  }
  FileStatus out;
  out.type = win::fileTypeOf(data.dwFileAttributes);
  out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return out;
}

Result<FileType> linkType(const std::string& path) {
  AQ_ASSIGN(FileStatus st, linkStatus(path));
  return st.type;
}

namespace {
bool linkTypeIs(const std::string& path, FileType want) {
  auto t = linkType(path);
  // Any failure to look reads as false, so a false answer does not prove that the path is of
  // another type or even absent.
  return t.ok() && *t == want;
}
}  // namespace

bool isRealDirectory(const std::string& path) { return linkTypeIs(path, FileType::Directory); }
bool isSymlink(const std::string& path) { return linkTypeIs(path, FileType::Symlink); }
bool isRegularFile(const std::string& path) { return linkTypeIs(path, FileType::Regular); }

// Modes do not exist here: new directories take their location's inherited
// access, and setPrivateAccess narrows it where needed.
Status createDirectories(const std::string& path, unsigned /*mode*/) {
  std::wstring wide = win::widen(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return Status::success();
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return Status::success();
  std::string parent = parentPath(path);
  // Only a missing parent is worth recursing for, and a path that is its own parent ends the
  // climb. For a\b\c with nothing there, the calls go down to a, then create a, a\b and a\b\c on
  // the way back.
  if (err != ERROR_PATH_NOT_FOUND || parent == path || parent == cleanPath(path)) {
    return win::systemError(err, "mkdir " + path);
  }
  AQ_TRY(createDirectories(parent, 0777));
  // Another process may have made the directory since the first try, so finding it there is
  // success here too.
  if (::CreateDirectoryW(wide.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) {
    return Status::success();
  }
  return win::lastError("mkdir " + path);
}

// True means this call made the directory, false that the name was already taken, so a caller can
// tell whether it is the creator. Missing parents are an error here, not created.
Result<bool> createDirectory(const std::string& path, unsigned /*mode*/) {
  if (::CreateDirectoryW(win::widen(path).c_str(), nullptr)) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return win::systemError(err, "mkdir " + path);
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(win::widen(joinPath(path, "*")).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (search == INVALID_HANDLE_VALUE) {
    // The code has to be saved before the checks below, whose own system calls can overwrite it.
    DWORD err = ::GetLastError();
    // A directory without even "." (a volume's root can be one) has no entries.
    if (err == ERROR_FILE_NOT_FOUND && isRealDirectory(path)) return names;
    // A file in the directory's place answers as if the path were missing;
    // it is there, just not a directory.
    auto type = linkType(path);
    if (type.ok() && *type != FileType::Directory) err = ERROR_DIRECTORY;
    return win::systemError(err, "open " + path);
  }
  DWORD err = 0;
  for (;;) {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win::narrow(name));
    if (!::FindNextFileW(search, &found)) {
      // Saved ahead of FindClose, which may change the last error.
      err = ::GetLastError();
      break;
    }
  }
  ::FindClose(search);
  // Running out of entries is the normal end. Any other code drops the names gathered so far, so a
  // caller never takes a partial listing for a whole one.
  if (err != ERROR_NO_MORE_FILES) return win::systemError(err, "readdir " + path);
  return names;
}

namespace {

// A protected access list with one entry: full access for the current user,
// inherited by children when the path is a directory.
Status privatePermissions(const std::string& path, bool inherit) {
  AQ_ASSIGN(std::string sid, win::currentUserSid());
  // P blocks inheritance from the parent, and FA is full access. A directory gives
  // D:P(A;OICI;FA;;;SID), whose OICI passes the entry to files and subdirectories; a file gives
  // D:P(A;;FA;;;SID).
  std::string sddl = std::string("D:P(A;") + (inherit ? "OICI" : "") + ";FA;;;" + sid + ")";
  win::LocalMemory descriptor;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!AQ_WIN_CALL(ConvertStringSecurityDescriptorToSecurityDescriptorW, win::widen(sddl).c_str(),
                   SDDL_REVISION_1, &sd, nullptr)) {
    return Error::wrap("create private ACL", win::lastError(""));
  }
  // The list fetched below points into this block, so its owner must outlive the
  // SetNamedSecurityInfoW call.
  descriptor = win::LocalMemory(sd);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!AQ_WIN_CALL(GetSecurityDescriptorDacl, sd, &present, &dacl, &defaulted)) {
    return Error::wrap("read private ACL", win::lastError(""));
  }
  if (!present || dacl == nullptr) {
    return Error::wrap("read private ACL", win::systemError(ERROR_INVALID_ACL, ""));
  }
  std::wstring wide = win::widen(path);
  // This function returns its error code directly and does not report through GetLastError, so rc
  // is what gets wrapped. If it could not be bound by name, ERROR_PROC_NOT_FOUND stands in. The
  // PROTECTED flag sets the control bit that verifyPrivate later demands; owner and group stay
  // untouched.
  DWORD rc = win::procs::SetNamedSecurityInfoW.address() == nullptr
                 ? ERROR_PROC_NOT_FOUND
                 : AQ_WIN_CALL(SetNamedSecurityInfoW, wide.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Error::wrap("set private ACL", win::systemError(rc, ""));
  return Status::success();
}

}  // namespace

Status setPrivateAccess(const std::string& path) {
  AQ_ASSIGN(FileType type, linkType(path));
  // A link is turned down before anything is written, and the type then decides whether the entry
  // is made inheritable.
  if (type == FileType::Symlink) return pathError(path, kReachedThroughLink);
  if (type != FileType::Directory && type != FileType::Regular) return pathError(path, kWrongFileType);
  return privatePermissions(path, type == FileType::Directory);
}

Status verifyPrivate(const std::string& path, bool isDirectory) {
  AQ_ASSIGN(std::string abs, absolutePath(path));
  // Each component by itself, so that a link anywhere on the way is seen.
  std::string prefix;
  std::size_t i = 0;
  FileType last = FileType::Other;
  // For C:\a\b the prefixes are C:, C:\a and C:\a\b; the first is skipped and the others are
  // looked up in turn. The final lookup leaves the target's own type in last. Each prefix of a
  // \\server\share path is skipped, so last stays Other and the path is refused as the wrong type.
  while (i <= abs.size()) {
    std::size_t j = abs.find('\\', i);
    if (j == std::string::npos) j = abs.size();
    prefix = abs.substr(0, j);
    i = j + 1;
    // The volume itself ("C:") is not a component to look at.
    if (prefix.size() <= 2 || prefix.rfind("\\\\", 0) == 0) {
      if (j == abs.size()) break;
      continue;
    }
    AQ_ASSIGN(last, linkType(prefix));
    if (last == FileType::Symlink) return pathError(prefix, kReachedThroughLink);
  }
  if (last != (isDirectory ? FileType::Directory : FileType::Regular)) return pathError(abs, kWrongFileType);

  AQ_ASSIGN(win::FileSecurity sec, win::readFileSecurity(abs));
  PSID userSid = sec.user;
  PACL dacl = sec.dacl;
  const SECURITY_DESCRIPTOR_CONTROL control = sec.control;
  // EqualSid is defined only for valid SIDs, so the validity test has to come before it.
  if (sec.owner == nullptr || !AQ_WIN_CALL(IsValidSid, sec.owner) || !AQ_WIN_CALL(EqualSid, sec.owner, userSid)) {
    return pathError(abs, kNotOwnedByUser);
  }
  // No list at all lets everyone in.
  if (dacl == nullptr) return pathError(abs, kOpenToOthers);
  ACL_SIZE_INFORMATION info{};
  if (!AQ_WIN_CALL(GetAclInformation, dacl, &info, sizeof info, AclSizeInformation)) {
    return win::lastError("read ACL " + abs);
  }
  bool userAllowed = false;
  for (DWORD k = 0; k < info.AceCount; ++k) {
    void* ace = nullptr;
    if (!AQ_WIN_CALL(GetAce, dacl, k, &ace)) return win::lastError("read ACL " + abs);
    auto* header = static_cast<ACE_HEADER*>(ace);
    // The cast below fits only this entry layout, so the type is checked first. Deny entries and
    // other kinds are therefore refused, even when they name the current user.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return pathError(abs, kExtendedAccessList);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID aceSid = reinterpret_cast<PSID>(&allowed->SidStart);
    if (!AQ_WIN_CALL(EqualSid, aceSid, userSid)) return pathError(abs, kOpenToOthers);
    userAllowed = true;
  }
  // Entries of the parent flowing in would change what the list says later.
  if ((control & SE_DACL_PROTECTED) == 0 || !userAllowed || info.AceCount != 1) {
    return pathError(abs, kExtendedAccessList);
  }
  return Status::success();
}

Result<std::string> readFile(const std::string& path, const ReadOptions& opts) {
  AQ_ASSIGN(Handle h, win::openExisting(path, GENERIC_READ, !opts.regularOnly));
  return win::readOpenHandle(h.get(), path, opts);
}

// The source is left at -1, so just one of the two objects closes the handle.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving an object onto itself would close its handle and then keep the
  // closed value.
  if (this != &other) {
    if (isOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (isOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Status File::write(std::string_view bytes) {
  if (!isOpen()) return win::systemError(ERROR_INVALID_HANDLE, "write " + path_);
  return writeAll(reinterpret_cast<HANDLE>(handle_), bytes, path_);
}

Status File::sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return win::lastError("sync " + path_);
  return Status::success();
}

// Writes go to storage in the system's own time until a flush; there is no
// earlier start to ask for.
void File::startWriteback(uint64_t /*offset*/, uint64_t /*length*/) {}

// The file's access comes from its directory's inherited entries.
Status File::setMode(unsigned /*mode*/) {
  if (!isOpen()) return win::systemError(ERROR_INVALID_HANDLE, "chmod " + path_);
  return Status::success();
}

Result<bool> File::tryLock() {
  // The zeroed structure places the lock at offset 0, and its length is one byte, so programs
  // exclude each other only if they lock that same byte. The call does not wait: a lock held
  // elsewhere gives false, other failures an error. Closing the handle ends the lock.
  OVERLAPPED ov{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                   0, &ov)) {
    return true;
  }
  DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION) return false;
  return win::systemError(err, "lock " + path_);
}

Status File::close() {
  if (!isOpen()) return win::systemError(ERROR_INVALID_HANDLE, "close " + path_);
  // The handle becomes -1 before the result is known, so the destructor will not close it again
  // even if this close fails. path_ is kept and can still be read afterwards.
  if (!::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)))) return win::lastError("close " + path_);
  return Status::success();
}

// CREATE_NEW fails on any existing name, a link (dangling or not) included,
// and the link is never followed. Access comes from the directory, as for
// every file made here.
Result<File> createNewFile(const std::string& path, unsigned /*mode*/) {
  // While this handle is open, others may read, rename or delete the file, but cannot open it for
  // writing.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (isOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (isOpen()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<TargetInfo> InputFile::info() const {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Pipes and devices have no file information to give.
  if (::GetFileType(h) != FILE_TYPE_DISK) return TargetInfo{};
  AQ_ASSIGN(BY_HANDLE_FILE_INFORMATION info, win::handleInformation(h, path_));
  return targetOf(h, info);
}

Result<std::size_t> InputFile::read(char* buf, std::size_t cap) {
  // One call may return fewer bytes than cap, so callers read on until they get 0. A pipe whose
  // writer has closed reports ERROR_BROKEN_PIPE, which is treated as the end of input just like
  // the end of a file.
  DWORD n = 0;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(cap, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, chunk, &n, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return win::systemError(err, "read " + path_);
  }
  return static_cast<std::size_t>(n);
}

// FlushFileBuffers needs a handle with write access: see openForUpdate.
Status InputFile::sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return win::lastError("sync " + path_);
  return Status::success();
}

// Opening never waits here: a pipe's server either has an instance free or
// the open fails at once.
Result<InputFile> openForReading(const std::string& path) {
  AQ_ASSIGN(Handle h, win::openExisting(path, GENERIC_READ, true));
  // release() hands the handle over; with get() both objects would close it.
  return InputFile(reinterpret_cast<std::intptr_t>(h.release()), path);
}

Result<InputFile> openForUpdate(const std::string& path) {
  // Write access is asked for so that InputFile::sync can flush through this handle.
  AQ_ASSIGN(Handle h, win::openExisting(path, GENERIC_READ | GENERIC_WRITE, true));
  return InputFile(reinterpret_cast<std::intptr_t>(h.release()), path);
}

Result<File> createTempFile(const std::string& dir, std::string_view prefix) {
  // Only a name collision leads to another try; a missing or unwritable directory fails at once.
  // The limit keeps the loop finite, and errors show the pattern with * because no single name is
  // to blame.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = joinPath(dir, std::string(prefix) + randomDigits());
    // Not inheritable (no security attributes) and never an existing file.
    HANDLE h = ::CreateFileW(win::widen(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File(reinterpret_cast<std::intptr_t>(h), name);
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      return win::systemError(err, "createtemp " + joinPath(dir, std::string(prefix) + "*"));
    }
  }
  return win::systemError(ERROR_FILE_EXISTS, "createtemp " + joinPath(dir, std::string(prefix) + "*"));
}

// Directories cannot be flushed on their own here; MoveFileEx with
// MOVEFILE_WRITE_THROUGH has already made the rename durable.
Status syncDirectory(const std::string& /*dir*/) { return Status::success(); }

// A reader or a virus scanner holding the target open for a moment makes the
// rename fail with 5, 32 or 33: 20 more tries, 10 ms apart.
Status requireAbsent(const std::string& path) {
  // The attributes are those of the name itself, so a dangling link counts as present. Absence
  // needs a definite not-found code; access denied, for one, is returned as an error. The answer
  // holds only for this moment, whereas moveNoReplace tests the target within the move.
  DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return win::systemError(ERROR_FILE_EXISTS, "open " + path);
  DWORD err = ::GetLastError();
  if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return win::systemError(err, "open " + path);
  return Status::success();
}

namespace {

// MoveFileExW with the retries that sharing violations need; 0 on success,
// else the last error.
DWORD moveWithRetries(const std::string& source, const std::string& target, DWORD flags) {
  std::wstring from = win::widen(source), to = win::widen(target);
  DWORD err = 0;
  // The first try runs at once, so there are up to 21 moves with 20 pauses between them, at least
  // 200 ms in all. An error that waiting cannot cure ends the loop straight away.
  for (int attempt = 0; attempt <= 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return 0;
    err = ::GetLastError();
    if (!retryableRename(err)) break;
  }
  return err;
}

}  // namespace

// Without MOVEFILE_REPLACE_EXISTING the move fails on any existing target.
Status moveNoReplace(const std::string& source, const std::string& target) {
  DWORD err = moveWithRetries(source, target, MOVEFILE_WRITE_THROUGH);
  if (err == 0) return Status::success();
  // Both codes become ERROR_FILE_EXISTS under the target's name, so callers see one error, which
  // isAlreadyExists recognises.
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
    return win::systemError(ERROR_FILE_EXISTS, "open " + target);
  }
  return win::systemError(err, "rename " + source + " " + target);
}

Status replaceFile(const std::string& source, const std::string& target) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
  // The source is not removed on failure; that is left to the caller.
  DWORD err = moveWithRetries(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (err == 0) return Status::success();
  return win::systemError(err, "rename " + source + " " + target);
}

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(win::widen(path).c_str())) return win::lastError("remove " + path);
  return Status::success();
}

namespace {

Result<FileIdentity> identityOf(HANDLE h, const std::string& path) {
  // A file index is unique only within its volume, so the volume serial number goes with it.
  AQ_ASSIGN(BY_HANDLE_FILE_INFORMATION info, win::handleInformation(h, path));
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

Result<FileIdentity> fileIdentity(const std::string& path) {
  AQ_ASSIGN(Handle h, win::openExisting(path, FILE_READ_ATTRIBUTES, false));
  return identityOf(h.get(), path);
}

// Whether an access-list change moves a file's change time is not something
// to rely on here: every caller tests the path anew.
Result<FileStamp> fileStamp(const std::string& path) {
  return Error::plain("stamp " + path + ": not kept on this platform");
}

Status removeFileIfSame(const std::string& path, const FileIdentity& expected) {
  // The identity check and the deletion use this one handle, so a file put under the same path in
  // between is not the one deleted. DELETE access is what setting the disposition requires.
  AQ_ASSIGN(Handle h, win::openExisting(path, DELETE | FILE_READ_ATTRIBUTES, false));
  AQ_ASSIGN(FileIdentity now, identityOf(h.get(), path));
  if (now != expected) return pathError(path, kFileReplaced);
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!AQ_WIN_CALL(SetFileInformationByHandle, h.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return win::lastError("remove " + path);
  }
  // The file goes when this last handle closes.
  return Status::success();
}

Status appendFile(const std::string& path, std::string_view bytes, unsigned /*mode*/) {
  // With append access and no general write access, the system puts each write at the current end
  // of file, even with several writers. A missing file is created. The reparse flag opens a link
  // itself, not its target, so the check below can see it.
  win::Handle h(::CreateFileW(win::widen(path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return win::lastError("open " + path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return pathError(path, kReachedThroughLink);
  }
  AQ_TRY(writeAll(h.get(), bytes, path));
  // Closing by hand lets a failure be reported; release() keeps the Handle from closing it a
  // second time.
  if (!::CloseHandle(h.release())) return win::lastError("close " + path);
  return Status::success();
}

}  // namespace aq::platform
