/*
 * Reads and changes the process environment through the C library, reporting failed changes with
 * errno.
 */
#include "client/platform/env.h"

#include <cerrno>
#include <cstdlib>

namespace aq::platform {

// The value is copied because a later setenv or unsetenv may invalidate the pointer.
std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string getEnvOr(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? fallback : std::string(v);
}

Status setEnv(const std::string& name, const std::string& value) {
  // The 1 makes setenv replace an existing value.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Error::system(errno, "setenv " + name);
  return Status::success();
}

Status unsetEnv(const std::string& name) {
  // Removing a variable that is not set succeeds.
  if (::unsetenv(name.c_str()) != 0) return Error::system(errno, "unsetenv " + name);
  return Status::success();
}

}  // namespace aq::platform
