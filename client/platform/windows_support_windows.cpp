/*
 * Implements the Windows helpers: text conversion, system procedures looked up on first use, and
 * reading of file types, contents and security data. Failed system calls come back as Error values
 * built from the thread's last error or from a returned code, with the attempted action and
 * usually the path as context. Handles and system memory pass into owning wrappers soon after they
 * are obtained, so that early returns release them. The looked-up procedures share one mutex and
 * keep their result for the life of the process.
 */
#include "client/platform/windows_support.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace aq::platform::win {

// Converts in two passes, the first only counting the UTF-16 units. The length is passed
// explicitly, so no terminator is counted and embedded zeros survive. With flags 0, malformed
// UTF-8 is replaced rather than reported.
std::wstring widen(std::string_view text) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The last two arguments have to be null for CP_UTF8. As an example of the count, one unit
  // U+00E9 gives n = 2.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// Call this directly after the failure, before another system call can replace the thread's error
// code.
Error lastError(const std::string& context) { return systemError(::GetLastError(), context); }

Mutex Procedure::mu_;

FARPROC Procedure::address() const {
  MutexLock lock(mu_);
  if (!resolved_) {
    // Set before the lookup, so that a missing procedure is remembered too: later calls return
    // nullptr without searching again.
    resolved_ = true;
    // Only the system directory: a library of the same name beside the
    // executable or in the working directory must never be picked up.
    HMODULE lib = ::LoadLibraryExW(library_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) lib = ::LoadLibraryW(library_);
    // The library is left loaded, since address_ points into it.
    if (lib != nullptr) address_ = ::GetProcAddress(lib, name_);
  }
  return address_;
}

namespace procs {
// One name serves as both the object and the exported string: LockFileEx becomes Procedure
// LockFileEx{L"kernel32.dll", "LockFileEx"}. AQ_WIN_CALL also takes the signature from the system
// function of that name, so the spelling, including a final W, has to match the export.
#define AQ_PROC(lib, name) Procedure name{lib, #name};
AQ_PROC(L"kernel32.dll", LockFileEx)
AQ_PROC(L"kernel32.dll", UnlockFileEx)
AQ_PROC(L"advapi32.dll", ConvertStringSecurityDescriptorToSecurityDescriptorW)
AQ_PROC(L"advapi32.dll", GetSecurityDescriptorDacl)
AQ_PROC(L"advapi32.dll", SetNamedSecurityInfoW)
AQ_PROC(L"advapi32.dll", GetNamedSecurityInfoW)
AQ_PROC(L"advapi32.dll", GetSecurityDescriptorControl)
AQ_PROC(L"advapi32.dll", GetAclInformation)
AQ_PROC(L"advapi32.dll", GetAce)
AQ_PROC(L"advapi32.dll", EqualSid)
AQ_PROC(L"advapi32.dll", IsValidSid)
AQ_PROC(L"advapi32.dll", GetLengthSid)
AQ_PROC(L"advapi32.dll", ConvertStringSidToSidW)
AQ_PROC(L"kernel32.dll", CreateJobObjectW)
AQ_PROC(L"kernel32.dll", SetInformationJobObject)
AQ_PROC(L"kernel32.dll", TerminateJobObject)
AQ_PROC(L"kernel32.dll", QueryInformationJobObject)
AQ_PROC(L"kernel32.dll", InitializeProcThreadAttributeList)
AQ_PROC(L"kernel32.dll", UpdateProcThreadAttribute)
AQ_PROC(L"kernel32.dll", DeleteProcThreadAttributeList)
AQ_PROC(L"kernel32.dll", SetFileInformationByHandle)
#undef AQ_PROC
}  // namespace procs

Result<std::string> currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return lastError("look up current user");
  Handle token(raw);
  // The first call has no buffer and is expected to fail, leaving the needed size. If it fails for
  // another reason, size stays 0 and the second call reports the error.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return lastError("look up current user");
  }
  // User.Sid points into buf, so it must be converted while buf is alive.
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return lastError("look up current user");
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

FileType fileTypeOf(DWORD attributes) {
  // Tested first because a junction carries the directory attribute as well: 0x410 (reparse point
  // and directory) must give Symlink, not Directory.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::Other;
  return FileType::Regular;
}

std::int64_t unixNanos(const FILETIME& time) {
  // 1601-01-01 to 1970-01-01 in 100 ns steps.
  constexpr std::int64_t kEpochSteps = 116444736000000000LL;
  const std::int64_t steps =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  // 116444736000000000 steps give 0 and one step more gives 100; earlier times are negative. The
  // product fits 64 bits for times from about 1678 to 2262.
  return (steps - kEpochSteps) * 100;
}

Result<Handle> openExisting(const std::string& path, DWORD access, bool followLinks) {
  // Backup semantics let a directory be opened as well as a file.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  // Without this flag the system follows a final link and opens its target.
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  return Handle(h);
}

Result<BY_HANDLE_FILE_INFORMATION> handleInformation(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return lastError("stat " + path);
  return info;
}

bool isRegularHandle(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  // Attributes alone do not tell a pipe from a file, so the handle itself is asked as well.
  return fileTypeOf(info.dwFileAttributes) == FileType::Regular && ::GetFileType(h) == FILE_TYPE_DISK;
}

Result<std::string> readOpenHandle(HANDLE h, const std::string& path, const ReadOptions& opts,
                                   BY_HANDLE_FILE_INFORMATION* seen) {
  AQ_ASSIGN(BY_HANDLE_FILE_INFORMATION info, handleInformation(h, path));
  // Filled before the checks, so the caller has the information even when the read is refused.
  if (seen != nullptr) *seen = info;
  const bool regular = isRegularHandle(h, info);
  if (opts.regularOnly && !regular) return Error::wrap(path, Error::fixed(kNotRegularFile));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return systemError(ERROR_ACCESS_DENIED, "read " + path);
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Refusing here also bounds the reserve below by maxBytes.
  if (regular && size > opts.maxBytes) return Error::wrap(path, Error::fixed(kFileTooLarge));
  std::string out;
  if (regular) out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // The writing end of a pipe has closed, which is the normal end of input.
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return lastError("read " + path);
    }
    if (n == 0) break;
    // Checked for each chunk, because a file can grow after its size was read and a pipe has no
    // size. out never exceeds maxBytes, so the subtraction cannot go below zero. With maxBytes
    // 100000, a first chunk of 65536 leaves 34464, and a second of 40000 is refused.
    if (n > opts.maxBytes - out.size()) return Error::wrap(path, Error::fixed(kFileTooLarge));
    out.append(buf, n);
  }
  return out;
}

Result<FileSecurity> readFileSecurity(const std::string& path) {
  FileSecurity out;
  AQ_ASSIGN(std::string userText, currentUserSid());
  PSID user = nullptr;
  if (!AQ_WIN_CALL(ConvertStringSidToSidW, widen(userText).c_str(), &user)) return lastError("read ACL " + path);
  out.userMemory = LocalMemory(user);
  out.user = user;
  std::wstring wide = widen(path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // This function returns its error code instead of setting the last error. For a missing
  // procedure AQ_WIN_CALL returns a zero value, which would read as ERROR_SUCCESS here, so the
  // address is checked first.
  DWORD rc = procs::GetNamedSecurityInfoW.address() == nullptr
                 ? ERROR_PROC_NOT_FOUND
                 : AQ_WIN_CALL(GetNamedSecurityInfoW, wide.c_str(), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &out.owner, nullptr,
                               &out.dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return systemError(rc, "read ACL " + path);
  if (sd == nullptr) return systemError(ERROR_INVALID_SECURITY_DESCR, "read ACL " + path);
  // owner and dacl point into this block and must not outlive it.
  out.descriptor = LocalMemory(sd);
  DWORD revision = 0;
  if (!AQ_WIN_CALL(GetSecurityDescriptorControl, sd, &out.control, &revision)) return lastError("read ACL " + path);
  return out;
}

bool runningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace aq::platform::win
