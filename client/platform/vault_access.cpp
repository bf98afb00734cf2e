#include "client/platform/vault_access.h"

// The refusals are the same on every platform.
namespace aq::platform {

const ErrorIdentity kVaultUntrustedOwner{"owned by an untrusted principal"};
const ErrorIdentity kVaultAccessTooWide{"access list grants others too much"};
const ErrorIdentity kVaultNotProtected{"access list is not protected"};
const ErrorIdentity kVaultPathNotCanonical{"path is not the directory's own spelling"};

}  // namespace aq::platform
