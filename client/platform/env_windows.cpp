#include "client/platform/env.h"

#include <cstdlib>

#include "client/platform/windows_support.h"

namespace aq::platform {

// The process's own environment is the record: the C library's copy cannot
// hold an empty value (setting "" removes the variable there), so values are
// read from the system and written to both.
std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wide = win::widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(n);
  }
}

std::string getEnvOr(const std::string& name, const std::string& fallback) {
  auto v = getEnv(name);
  return v ? *v : fallback;
}

Status setEnv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    return win::systemError(ERROR_INVALID_PARAMETER, "setenv " + name);
  }
  std::wstring wide = win::widen(name);
  // For "" the C library's copy loses the variable, as unset and empty are
  // one there; the system's keeps it set and empty.
  if (::_wputenv_s(wide.c_str(), win::widen(value).c_str()) != 0) {
    return win::systemError(ERROR_INVALID_PARAMETER, "setenv " + name);
  }
  if (!::SetEnvironmentVariableW(wide.c_str(), win::widen(value).c_str())) return win::lastError("setenv " + name);
  return Status::success();
}

Status unsetEnv(const std::string& name) {
  std::wstring wide = win::widen(name);
  if (::_wputenv_s(wide.c_str(), L"") != 0) return win::systemError(ERROR_INVALID_PARAMETER, "unsetenv " + name);
  if (!::SetEnvironmentVariableW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return win::lastError("unsetenv " + name);
  }
  return Status::success();
}

}  // namespace aq::platform
