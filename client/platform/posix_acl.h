// POSIX access-control lists as the extended attributes that hold them:
// what the private-file and the vault checks of the POSIX platform layer share.
#pragma once

#include <string>

#include "client/base/error.h"

namespace aq::platform {

inline constexpr const char* kAccessAclName = "system.posix_acl_access";
inline constexpr const char* kDefaultAclName = "system.posix_acl_default";

// True when the list `name` of the path (or, with fd >= 0, of that open file)
// is absent or holds only the owner, group and other entries that the mode
// bits already show; false when it names users or groups or carries a mask.
// A link at the path is examined itself, never followed.
Result<bool> aclIsTrivial(const std::string& path, const char* name, int fd = -1);

}  // namespace aq::platform
