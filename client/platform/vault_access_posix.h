// The vault access test on a status already taken: what the path-based test
// and the protected-file opener of the POSIX platform layer share.
#pragma once

#include <sys/stat.h>

#include <string>

#include "client/base/error.h"
#include "client/platform/vault_access.h"

namespace aq::platform {

// verifyVaultAccess of the file whose status is st; its access lists are read
// through fd when fd >= 0, else from the path itself.
Status verifyVaultStatus(const std::string& path, const struct stat& st, VaultAccess mode, int fd);

}  // namespace aq::platform
