#include "client/platform/windows_support.h"

#include <sddl.h>

#include <mutex>
#include <vector>

namespace aq::platform::win {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

Error lastError(const std::string& context) { return systemError(::GetLastError(), context); }

namespace {
std::mutex gProcMu;
}

FARPROC Procedure::address() const {
  std::lock_guard<std::mutex> lock(gProcMu);
  if (!resolved_) {
    resolved_ = true;
    // Only the system directory: a library of the same name beside the
    // executable or in the working directory must never be picked up.
    HMODULE lib = ::LoadLibraryExW(library_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) lib = ::LoadLibraryW(library_);
    if (lib != nullptr) address_ = ::GetProcAddress(lib, name_);
  }
  return address_;
}

namespace procs {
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
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return lastError("look up current user");
  }
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return lastError("look up current user");
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

bool runningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace aq::platform::win
