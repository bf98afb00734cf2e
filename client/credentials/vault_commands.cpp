/*
 * Wraps the vault calls as commands: a failed call returns its own error through AQ_TRY, and only
 * after success is the small JSON answer built.
 */
#include "client/credentials/vault_commands.h"

namespace aq::credentials {

Result<json::Value> secureVaultInitCommand(const std::string& vaultDir) {
  AQ_TRY(initSecureVault(vaultDir));
  json::Value out = json::Value::object();
  out.set("initialized", true);
  return out;
}

Result<json::Value> secureVaultPutCommand(const std::string& vaultDir, const std::string& slot,
                                          const VaultReader& input) {
  AQ_TRY(putSecureVault(vaultDir, slot, input));
  json::Value out = json::Value::object();
  out.set("stored", true);
  return out;
}

}  // namespace aq::credentials
