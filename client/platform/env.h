// The process environment.
#pragma once

#include <optional>
#include <string>

#include "client/base/error.h"

namespace aq::platform {

// The variable's value, or nullopt when it is not set (an empty value is set).
std::optional<std::string> getEnv(const std::string& name);
// The value, or "" when unset: for the many places where unset and empty mean the same.
std::string getEnvOr(const std::string& name, const std::string& fallback = {});
Status setEnv(const std::string& name, const std::string& value);
Status unsetEnv(const std::string& name);

}  // namespace aq::platform
