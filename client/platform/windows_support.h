// Helpers shared by the Windows implementations of the platform layer: text
// conversion between the program's UTF-8 and the system's UTF-16, system
// errors, owned handles, and the system procedures bound by name.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsvc.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "client/base/error.h"
#include "client/base/mutex.h"
#include "client/platform/files.h"

namespace aq::platform::win {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The calling thread's last system error as an Error with context.
Error lastError(const std::string& context);
inline Error systemError(DWORD code, const std::string& context) {
  return Error::system(static_cast<int>(code), context);
}

// A handle closed when dropped.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

// A system procedure looked up in its library by name the first time it is
// called, so that the program starts on systems where a later procedure is
// missing and reports that only where it is needed.
class Procedure {
 public:
  constexpr Procedure(const wchar_t* library, const char* name) : library_(library), name_(name) {}
  // The address, or nullptr when the library or procedure is missing.
  FARPROC address() const;
  const char* name() const { return name_; }

  template <typename Fn>
  Fn as() const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(address()));
  }

 private:
  const wchar_t* library_;
  const char* name_;
  // One for all procedures: each is resolved once, so it is rarely held.
  static Mutex mu_;
  mutable FARPROC address_ AQ_GUARDED_BY(mu_) = nullptr;
  mutable bool resolved_ AQ_GUARDED_BY(mu_) = false;
};

// The procedures the platform layer calls by name.
namespace procs {
extern Procedure LockFileEx, UnlockFileEx;
extern Procedure ConvertStringSecurityDescriptorToSecurityDescriptorW, GetSecurityDescriptorDacl,
    SetNamedSecurityInfoW, GetNamedSecurityInfoW, GetSecurityDescriptorControl, GetAclInformation,
    GetAce, EqualSid, IsValidSid, GetLengthSid, ConvertStringSidToSidW;
extern Procedure CreateJobObjectW, SetInformationJobObject, TerminateJobObject,
    QueryInformationJobObject, InitializeProcThreadAttributeList, UpdateProcThreadAttribute,
    DeleteProcThreadAttributeList, SetFileInformationByHandle;
}  // namespace procs

// Calls a procedure bound by name with the signature of the declared system
// function; a missing procedure fails as ERROR_PROC_NOT_FOUND does.
#define AQ_WIN_CALL(proc, ...)                                                         \
  ([&]() -> decltype(::proc(__VA_ARGS__)) {                                             \
    auto fn = ::aq::platform::win::procs::proc.as<decltype(&::proc)>();                 \
    if (fn == nullptr) {                                                                \
      ::SetLastError(ERROR_PROC_NOT_FOUND);                                             \
      return decltype(::proc(__VA_ARGS__)){};                                           \
    }                                                                                   \
    return fn(__VA_ARGS__);                                                             \
  }())

// What a file's attributes say it is. Reparse points (symbolic links,
// junctions, mount points) all redirect the path elsewhere, so all count as
// links.
FileType fileTypeOf(DWORD attributes);

// A FILETIME (100 ns steps since 1601) as nanoseconds since the Unix epoch.
std::int64_t unixNanos(const FILETIME& time);

// Opens an existing file or directory with every sharing mode, following a
// final link or (followLinks false) opening the link itself.
Result<Handle> openExisting(const std::string& path, DWORD access, bool followLinks);

// The information of an open file; `path` names it in errors.
Result<BY_HANDLE_FILE_INFORMATION> handleInformation(HANDLE h, const std::string& path);

// A regular file on a disk (not a directory, link, pipe or device).
bool isRegularHandle(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info);

// Reads everything of the open file h as opts says: not a regular file is
// kNotRegularFile with regularOnly, more than opts.maxBytes kFileTooLarge.
// *seen (when given) receives its information.
Result<std::string> readOpenHandle(HANDLE h, const std::string& path, const ReadOptions& opts,
                                   BY_HANDLE_FILE_INFORMATION* seen = nullptr);

// The current user's security identifier in string form ("S-1-5-...").
Result<std::string> currentUserSid();

// A handle of the service control manager or of one service, closed when dropped.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Memory the system allocated with LocalAlloc, freed when dropped.
class LocalMemory {
 public:
  LocalMemory() = default;
  explicit LocalMemory(HLOCAL p) : p_(p) {}
  LocalMemory(LocalMemory&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  LocalMemory& operator=(LocalMemory&& o) noexcept {
    if (this != &o) {
      if (p_ != nullptr) ::LocalFree(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (p_ != nullptr) ::LocalFree(p_);
  }
  HLOCAL get() const { return p_; }

 private:
  HLOCAL p_ = nullptr;
};

// A file object's owner, access list and control bits, with the current
// user's SID to judge them by; all released together.
struct FileSecurity {
  LocalMemory descriptor;
  LocalMemory userMemory;
  PSID user = nullptr;
  PSID owner = nullptr;  // within descriptor; null when it has none
  PACL dacl = nullptr;   // within descriptor; null when it has none
  SECURITY_DESCRIPTOR_CONTROL control = 0;
};
// GetNamedSecurityInfoW of path (owner and DACL) and the current user's SID.
Result<FileSecurity> readFileSecurity(const std::string& path);

// True when running under Wine (ntdll exports wine_get_version).
bool runningUnderWine();

}  // namespace aq::platform::win
