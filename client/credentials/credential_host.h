// The credential host's identity: the operator's "credential-host.json", the
// signing key made once by credential-host-init, the description that
// credential-host-describe prints, and the vault slots of saved credentials.
// Every refusal is the one opaque secure-input error unless said otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"
#include "client/credentials/secret.h"

namespace aq::credentials {

inline constexpr const char* kCredentialHostFile = "credential-host.json";
inline constexpr const char* kHostSigningKeyFile = "secure-broker-signing.key";
inline constexpr std::size_t kCredentialHostMaxBytes = 32768;
// Seed and public key of the host's Ed25519 key.
inline constexpr std::size_t kHostSigningKeyBytes = 64;

struct credentialHostSMTP {
  std::string address;
  std::string server_name;
  std::optional<bool> start_tls;
  static const json::FieldTable<credentialHostSMTP>& jsonFields();
};

struct credentialHostMail {
  std::string address;
  std::string server_name;
  std::string mailbox;
  static const json::FieldTable<credentialHostMail>& jsonFields();
};

struct credentialHostConfig {
  std::optional<bool> multi_user;
  credentialHostSMTP smtp;
  std::string host_id;
  std::int64_t key_version = 0;
  std::string owner_id;
  std::string conversation_id;
  std::string vault_directory;
  std::string connection_id;
  std::string alias;
  credentialHostMail mail;
  std::optional<std::string> website;
  std::map<std::string, std::string> protected_files;
  bool isolation_verified = false;
  bool multiUser() const { return multi_user.value_or(false); }
  static const json::FieldTable<credentialHostConfig>& jsonFields();
};

struct loadedCredentialHost {
  credentialHostConfig config;
  std::string version;  // Hash of Canonical of the file's bytes
};

// The rules on the file's text alone: strict decoding and every field rule.
Result<loadedCredentialHost> parseCredentialHost(std::string_view text);

// Reads and checks "credential-host.json" of the profile directory.
Result<loadedCredentialHost> loadCredentialHost(const std::string& profileDir);

// Makes the host signing key once. A failure to make the key file private is
// returned with its own text ("set private ACL: ...").
Status credentialHostInit(const std::string& profileDir);

// The host signing key of the directory: a regular file of exactly 64 bytes.
Result<Secret> readHostSigningKey(const std::string& dir);

// What the operator registers with the service.
Result<json::Value> credentialHostDescription(const Client& client, const std::string& profileDir);

// The vault slot of a saved credential: 64 lowercase hex characters.
std::string credentialSlot(const std::string& orgID, const std::string& ownerID, const std::string& connectionID,
                           std::int64_t credentialVersion);

// Removes the slot file (an absent one is no failure) under the vault's lock.
Status deleteCredentialSlot(const std::string& vaultDir, const std::string& slot);

}  // namespace aq::credentials
