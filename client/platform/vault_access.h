// The owner and access-list tests that decide whether a file or directory
// holding secrets can be trusted, and the path test that makes sure a path
// names the directory itself and not something reached through a link.
//
// Errors say what failed for whoever calls the platform layer; the credential
// code above turns every one of them into its single opaque refusal.
#pragma once

#include <string>

#include "client/base/error.h"

namespace aq::platform {

// Why a vault access or path test refused.
extern const ErrorIdentity kVaultUntrustedOwner;   // "owned by an untrusted principal"
extern const ErrorIdentity kVaultAccessTooWide;    // "access list grants others too much"
extern const ErrorIdentity kVaultNotProtected;     // "access list is not protected"
extern const ErrorIdentity kVaultPathNotCanonical; // "path is not the directory's own spelling"

enum class VaultAccess {
  // A private file or directory: owned by the current user, who alone is let
  // in, with nothing inherited or extended.
  Strict,
  // An ancestor of a private directory: owned by a trusted principal (the
  // current user or the system's administrators), and nobody else may delete,
  // replace, re-own or re-permission what lies in it.
  Lax,
};

// The test of one path's owner and access list; the path itself is examined,
// a final symbolic link not followed.
Status verifyVaultAccess(const std::string& path, VaultAccess mode);

// The path (absolute and already cleaned) names a real directory, examined
// without following a final link, and resolving every link in it and
// spelling every component as the file system stores it gives the path back
// (case-insensitively where names are).
Status verifyCanonicalDirectory(const std::string& path);

}  // namespace aq::platform
