// The two vault commands, which run before any profile is looked at:
// "secure-vault-init --vault-dir PATH" and
// "secure-vault-put --vault-dir PATH --slot ID" (the value on standard input).
#pragma once

#include <ostream>
#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/credentials/secure_vault.h"

namespace aq::credentials {

// {"initialized": true} once the vault exists.
Result<json::Value> secureVaultInitCommand(const std::string& vaultDir);
// {"stored": true} once the slot holds the value read from input.
Result<json::Value> secureVaultPutCommand(const std::string& vaultDir, const std::string& slot,
                                          const VaultReader& input);

}  // namespace aq::credentials
