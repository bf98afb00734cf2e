#include "client/platform/process_info.h"

#include <shlobj.h>

#include <vector>

#include "client/platform/env.h"
#include "client/platform/paths.h"
#include "client/platform/windows_support.h"

namespace aq::platform {

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::lastError("GetModuleFileName");
    // A full buffer means the name was cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring buf(size + 1, L'\0');
  size = static_cast<DWORD>(buf.size());
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
    return win::lastError("GetComputerNameEx");
  }
  buf.resize(size);
  return win::narrow(buf);
}

// The roaming application-data directory: %AppData%, as the user's own
// settings may move it, else the known folder itself.
Result<std::string> userConfigDir() {
  std::string appData = getEnvOr("APPDATA");
  if (!appData.empty()) return appData;
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr)) {
    if (path != nullptr) ::CoTaskMemFree(path);
    return Error::plain("%AppData% is not defined");
  }
  std::string out = win::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

std::string currentUserId() {
  auto sid = win::currentUserSid();
  return sid.ok() ? *sid : std::string();
}

// An elevated token passes access checks by privilege, so refusals cannot be shown.
bool currentUserIsSuperuser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

Result<std::string> currentDirectory() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return win::lastError("getwd");
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return win::lastError("getwd");
  buf.resize(n);
  return win::narrow(buf);
}

std::string_view operatingSystemName() { return "windows"; }

int currentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

Result<std::uint64_t> processStartTime(int pid) {
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) {
    // A process that does not exist is refused as an invalid parameter.
    const DWORD code = ::GetLastError();
    return win::systemError(code == ERROR_INVALID_PARAMETER ? ERROR_FILE_NOT_FOUND : code,
                            "process " + std::to_string(pid));
  }
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return win::lastError("process " + std::to_string(pid));
  }
  // An ended process still has a handle until it is released: it counts as gone.
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) {
    return win::systemError(ERROR_FILE_NOT_FOUND, "process " + std::to_string(pid));
  }
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// %USERPROFILE%, as the user's own settings may move it, else the known folder.
Result<std::string> userHomeDir() {
  std::string profile = getEnvOr("USERPROFILE");
  if (!profile.empty()) return profile;
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
  if (FAILED(hr)) {
    if (path != nullptr) ::CoTaskMemFree(path);
    return Error::plain("%USERPROFILE% is not defined");
  }
  std::string out = win::narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

// Windows on x86-64 or on ARM64 is all this program is built for there.
std::string_view architectureName() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace aq::platform
