/*
 * Builds the supervisor directory's path from agent home and profile, and checks and cleans
 * absolute paths.
 */
#include "client/supervisor/files.h"

#include "client/platform/paths.h"

namespace aq::supervisor {

const ErrorIdentity kErrInvalidFile{"invalid supervisor file"};
const ErrorIdentity kErrInvalidJSON{"invalid supervisor JSON"};
const ErrorIdentity kErrPathsAbsolute{"supervisor paths must be absolute"};

std::string supervisorDirectory(std::string_view agentHome, std::string_view profile) {
  using platform::joinPath;
  return joinPath(joinPath(joinPath(agentHome, "profiles"), profile), kDirectoryName);
}

Result<std::string> supervisorAbsolute(std::string_view path) {
  // The length 3 is given because the set starts with NUL, which would otherwise end the literal
  // and leave nothing to search for.
  if (!platform::isAbsolutePath(path) || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Error::fixed(kErrPathsAbsolute);
  }
  return platform::cleanPath(path);
}

}  // namespace aq::supervisor
