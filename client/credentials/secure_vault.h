// The secure vault: an operator-chosen private directory holding a random
// 32-byte master key (".vault-master") and one AES-256-GCM sealed file per
// stored value ("slot-<slot>.json"). Values are never printed; every failure
// is the one opaque secure-input error.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "client/base/error.h"
#include "client/credentials/secret.h"

namespace aq::credentials {

inline constexpr std::size_t kVaultMasterKeyBytes = 32;
inline constexpr std::size_t kVaultValueMaxBytes = 16384;
inline constexpr std::size_t kVaultSlotFileMaxBytes = 32768;
inline constexpr const char* kVaultMasterFile = ".vault-master";

// Where a value to store comes from: up to n bytes into buffer, 0 at the end.
using VaultReader = std::function<Result<std::size_t>(char* buffer, std::size_t n)>;

// "slot-" + slot + ".json" in the vault directory.
std::string vaultSlotPath(const std::string& vaultDir, const std::string& slot);

// Creates the vault directory (which must not exist, under a private parent)
// and its master key.
Status initSecureVault(const std::string& vaultDir);

// The master key, after the vault directory and the key file pass their tests.
Result<Secret> secureVaultKey(const std::string& vaultDir);

// Reads the value from reader to its end (1..16384 bytes of UTF-8 without a
// NUL; nothing trimmed) and stores it in the slot, replacing what was there
// in one step.
Status putSecureVault(const std::string& vaultDir, const std::string& slot, const VaultReader& reader);

// A slot file's text as the entry of that slot: its nonce and its
// ciphertext with the tag, each of an acceptable size.
struct sealedVaultEntry {
  std::string nonce;
  std::string sealed;
};
Result<sealedVaultEntry> decodeVaultEntry(std::string_view text, const std::string& slot);

// The value stored in the slot.
Result<Secret> openSecureVault(const std::string& vaultDir, const std::string& slot);

}  // namespace aq::credentials
