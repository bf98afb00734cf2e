// Start-at-logon plans: the readable description of the entry that would run
// `supervisor run --config PATH` for the current user, as a Task Scheduler
// task (Windows), a systemd user unit (Linux) or a launchd agent (macOS),
// with the quoting helpers that put paths and arguments into them safely.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"

namespace aq::supervisor {

extern const ErrorIdentity kErrServicePlatform;       // "supervisor service platform must be windows, linux or darwin"
extern const ErrorIdentity kErrServicePaths;          // "supervisor service requires absolute paths without control characters"
extern const ErrorIdentity kErrServiceOwnerUnknown;   // "cannot determine supervisor service owner"

// Placeholders an operator fills in on Linux and macOS.
inline constexpr std::string_view kOwnerPlaceholder = "CURRENT_USER_ID";
inline constexpr std::string_view kHomePlaceholder = "CURRENT_USER_HOME";

// The current user's identity as the Windows plan names its owner; a seam so
// that tests (and machines without a security identifier) can provide one.
using ServiceOwnerLookup = std::function<Result<std::string>()>;
// platform::currentUserId(), or kErrServiceOwnerUnknown when that is empty.
Result<std::string> currentServiceOwner();

// The plan for platform ("windows", "linux" or "darwin"); the first failing
// check gives its error and nothing else is produced. Pure apart from the
// owner lookup, which only the Windows plan makes.
Result<json::Value> supervisorServicePlan(std::string_view platform, std::string_view executable,
                                          std::string_view configPath, std::string_view agentHome,
                                          const ServiceOwnerLookup& owner = currentServiceOwner);

// 1 to 4096 bytes without control characters, and absolute by the platform's
// rules (a drive or UNC path on Windows, a leading slash elsewhere).
bool supervisorServiceAbsolutePath(std::string_view platform, std::string_view path);

// The file `name` in the directory of `path`, cleaned with slashes; with
// backslashes every separator of the result is a backslash.
std::string supervisorServiceSiblingPath(std::string_view path, std::string_view name, bool backslashes);

// Text for XML character data and attribute values.
std::string supervisorXML(std::string_view text);

// One word of a systemd command line, always quoted.
std::string supervisorSystemdQuote(std::string_view word);

// One argument of a Windows command line, always quoted.
std::string supervisorWindowsQuoteArg(std::string_view argument);

}  // namespace aq::supervisor
