// Vault use: an operator-approved program receives a secret that a human put
// into the vault through a secure input of the same conversation, at most
// once per use identifier, without the caller ever seeing it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/base/error.h"
#include "client/base/json_record.h"

namespace aq::credentials {

inline constexpr const char* kVaultOperationsFile = "secure-vault-operations.json";
inline constexpr std::size_t kVaultOperationsMaxBytes = 65536;
inline constexpr std::size_t kVaultOperationsMaxEntries = 100;
inline constexpr std::size_t kVaultUseReceiptMaxBytes = 4096;

// One entry of the operator's "secure-vault-operations.json".
struct secureVaultOperation {
  std::string conversation_id;
  std::string source_target;
  std::string title;
  std::string purpose;
  std::string vault_directory;
  std::string slot;
  std::string executable;
  std::string sha256;
  std::optional<std::vector<std::string>> args;  // absent: written as null
  static const json::FieldTable<secureVaultOperation>& jsonFields();
};

// "vault-use-<use id>.json": saved as "unknown" before the program runs and
// as "completed" after it succeeded; never deleted.
struct secureVaultUseReceipt {
  std::string id;
  std::string conversation_id;
  std::string request_id;
  std::string operation_id;
  std::string fingerprint;
  std::string state;
  static const json::FieldTable<secureVaultUseReceipt>& jsonFields();
};

// Test seam of a use: called once the "unknown" receipt is on disk and before
// the program starts, where a kill must leave a use that never runs.
struct vaultUseOptions {
  std::function<void()> receiptSaved;
};

// The operations as they are on disk now (at most 100; a null file is none).
Result<std::map<std::string, secureVaultOperation>> secureVaultOperations(const std::string& profileDir);

// SHA-256 (lowercase hex) of {"Operation": the operation, "Request": the
// request id} in compact JSON with <, > and & escaped: any change of the
// operation or another request makes another fingerprint.
std::string vaultUseFingerprint(const secureVaultOperation& operation, const std::string& requestId);

// The receipt file of a use id.
std::string vaultUseReceiptPath(const std::string& profileDir, const std::string& useId);

}  // namespace aq::credentials
