// Facts about the running process and its user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq::platform {

// The absolute path of the running executable.
Result<std::string> executablePath();

Result<std::string> hostName();

// This process's identifier.
int currentProcessId();

// When the process `pid` started, in the system's own opaque units (POSIX:
// clock ticks since boot; Windows: its creation time). Together with the
// identifier it names one process for good: an identifier the system has
// handed out again comes with another start time. A process that does not
// exist gives an error that platform::isNotFound recognises.
Result<std::uint64_t> processStartTime(int pid);

// The per-user configuration directory: on POSIX $XDG_CONFIG_HOME when it is
// set and absolute, else $HOME/.config.
Result<std::string> userConfigDir();

// The current user's identity in the host's string form (a decimal uid on POSIX).
std::string currentUserId();

// True when the current user bypasses file permissions (root on POSIX), so
// that checks which rely on being refused cannot be shown to fail.
bool currentUserIsSuperuser();

Result<std::string> currentDirectory();

// The operating system: "linux", "darwin" or "windows".
std::string_view operatingSystemName();

// The current user's home directory: $HOME on POSIX.
Result<std::string> userHomeDir();

// The processor architecture this program was built for: "amd64", "arm64",
// or another lower-case name for the rest.
std::string_view architectureName();

}  // namespace aq::platform
