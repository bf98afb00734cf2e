#include "client/platform/env.h"

#include <cstdlib>

#include "client/platform/windows_support.h"

namespace aq::platform {

// Through the C library's copy of the environment, which _putenv_s keeps in
// step with the process's own, so getenv callers and children agree.
std::optional<std::string> getEnv(const std::string& name) {
  const wchar_t* v = ::_wgetenv(win::widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return win::narrow(v);
}

std::string getEnvOr(const std::string& name, const std::string& fallback) {
  auto v = getEnv(name);
  return v ? *v : fallback;
}

Status setEnv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    return win::systemError(ERROR_INVALID_PARAMETER, "setenv " + name);
  }
  // An empty value would remove the variable through _putenv; the system call
  // keeps it set and empty.
  if (value.empty()) {
    if (::_wputenv_s(win::widen(name).c_str(), L" ") != 0 ||
        !::SetEnvironmentVariableW(win::widen(name).c_str(), L"")) {
      return win::lastError("setenv " + name);
    }
    return Status::success();
  }
  if (::_wputenv_s(win::widen(name).c_str(), win::widen(value).c_str()) != 0) {
    return win::systemError(ERROR_INVALID_PARAMETER, "setenv " + name);
  }
  return Status::success();
}

Status unsetEnv(const std::string& name) {
  if (::_wputenv_s(win::widen(name).c_str(), L"") != 0) {
    return win::systemError(ERROR_INVALID_PARAMETER, "unsetenv " + name);
  }
  return Status::success();
}

}  // namespace aq::platform
