// The tests every part of the credential host runs before it trusts a file or
// directory that holds or guards a secret. Every refusal is the one opaque
// secure-input error: nothing tells which test failed.
#pragma once

#include <string>

#include "client/base/error.h"

namespace aq::credentials {

// The owner and access list of the path: strict for a private file or
// directory (the current user alone), lax for an ancestor of one (trusted
// owners; nobody else may delete, replace or re-permission).
Status verifyVaultACL(const std::string& path, bool strict);

// The path is absolute, names a real directory (not a link), and every link
// resolved and every component spelled as stored gives the cleaned path back.
Status checkSecureVaultPath(const std::string& path);

// The directory strict; each ancestor from its parent to the root a real
// directory under the path test and lax.
Status verifyVaultParentPermissions(const std::string& directory);

// The directory and its parent strict, every further ancestor lax.
Status verifyVaultDirectoryPermissions(const std::string& directory);

// The one test of a private directory that may hold secrets: the path test,
// then verifyVaultDirectoryPermissions.
Status checkSecureVaultDirectory(const std::string& directory);

}  // namespace aq::credentials
