/*
 * Judges vault paths by combining platform tests of canonical form and of access rights, and turns
 * a refusal by either into the same fixed error. checkSecureVaultDirectory() is the widest entry:
 * it tests the path, then the access rights from the directory up to the root.
 */
#include "client/credentials/access_checks.h"

#include "client/core/fixed_errors.h"
#include "client/platform/paths.h"
#include "client/platform/vault_access.h"

namespace aq::credentials {
namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

}  // namespace

Status verifyVaultACL(const std::string& path, bool strict) {
  if (!platform::verifyVaultAccess(path, strict ? platform::VaultAccess::Strict : platform::VaultAccess::Lax).ok()) {
    return unavailable();
  }
  return Status::success();
}

Status checkSecureVaultPath(const std::string& path) {
  if (!platform::isAbsolutePath(path)) return unavailable();
  if (!platform::verifyCanonicalDirectory(platform::cleanPath(path)).ok()) return unavailable();
  return Status::success();
}

Status verifyVaultParentPermissions(const std::string& directory) {
  AQ_TRY(verifyVaultACL(directory, true));
  std::string ancestor = platform::parentPath(directory);
  for (;;) {
    AQ_TRY(checkSecureVaultPath(ancestor));
    AQ_TRY(verifyVaultACL(ancestor, false));
    std::string next = platform::parentPath(ancestor);
    // The root is its own parent, which ends the walk once the root itself has been tested.
    if (next == ancestor) return Status::success();
    ancestor = std::move(next);
  }
}

// For /a/b/c this holds c and b to the strict test, then a and / to the lax one.
Status verifyVaultDirectoryPermissions(const std::string& directory) {
  AQ_TRY(verifyVaultACL(directory, true));
  return verifyVaultParentPermissions(platform::parentPath(directory));
}

Status checkSecureVaultDirectory(const std::string& directory) {
  AQ_TRY(checkSecureVaultPath(directory));
  return verifyVaultDirectoryPermissions(platform::cleanPath(directory));
}

}  // namespace aq::credentials
