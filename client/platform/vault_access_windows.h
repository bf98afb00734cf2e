// The Windows vault access rules over a security descriptor's parts that have
// already been read, apart from the system call that reads them, so that they
// can be tried on hand-built access lists.
#pragma once

#include "client/platform/windows_support.h"

#include <string>

#include "client/base/error.h"
#include "client/platform/vault_access.h"

namespace aq::platform::win {

// Rights that no untrusted principal may hold on an ancestor: GENERIC_WRITE,
// GENERIC_ALL, WRITE_OWNER, WRITE_DAC, DELETE and FILE_DELETE_CHILD.
inline constexpr DWORD kAncestorForbiddenRights = 0x500D0040;
// The most entries an access list may have and still be examined.
inline constexpr DWORD kMaxAccessEntries = 4096;

// Judges owner, dacl and control as verifyVaultAccess does; user is the
// current user's SID. path names the object in errors.
Status checkVaultAccessList(PSID owner, PACL dacl, SECURITY_DESCRIPTOR_CONTROL control, PSID user,
                            VaultAccess mode, const std::string& path);

}  // namespace aq::platform::win
