/*
 * Checks a credential host's configuration, makes and reads its signing key, and names or removes
 * the vault files of saved credentials. A configuration passes the file checks in
 * loadCredentialHost, then the text rules in parseCredentialHost, and comes out with a version
 * hash. credentialHostDescription needs both that configuration and the key written by
 * credentialHostInit, and joins them into the JSON to register. The two slot functions work apart
 * from this and share only the digest form of a slot name. Apart from the constant field tables
 * nothing stays in memory between calls, so the files are the shared state.
 */
#include "client/credentials/credential_host.h"

#include "client/base/encoding.h"
#include "client/base/patterns.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/credentials/secure_vault.h"
#include "client/credentials/website_login.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/crypto.h"

namespace aq::credentials {

namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

bool protocolID(const std::string& s) { return authorization::IDPattern.match(s); }

}  // namespace

const json::FieldTable<credentialHostSMTP>& credentialHostSMTP::jsonFields() {
  static const json::FieldTable<credentialHostSMTP> t{
      json::field("address", &credentialHostSMTP::address),
      json::field("server_name", &credentialHostSMTP::server_name),
      json::field("start_tls", &credentialHostSMTP::start_tls, json::Omit::Empty),
  };
  return t;
}

const json::FieldTable<credentialHostMail>& credentialHostMail::jsonFields() {
  static const json::FieldTable<credentialHostMail> t{
      json::field("address", &credentialHostMail::address),
      json::field("server_name", &credentialHostMail::server_name),
      json::field("mailbox", &credentialHostMail::mailbox),
  };
  return t;
}

// Decoding in parseCredentialHost is strict, so a key that is not listed here makes the whole file
// fail, and the same holds for the nested smtp and mail tables.
const json::FieldTable<credentialHostConfig>& credentialHostConfig::jsonFields() {
  static const json::FieldTable<credentialHostConfig> t{
      json::field("multi_user", &credentialHostConfig::multi_user, json::Omit::Empty),
      json::field("smtp", &credentialHostConfig::smtp),
      json::field("host_id", &credentialHostConfig::host_id),
      json::field("key_version", &credentialHostConfig::key_version),
      json::field("owner_id", &credentialHostConfig::owner_id),
      json::field("conversation_id", &credentialHostConfig::conversation_id),
      json::field("vault_directory", &credentialHostConfig::vault_directory),
      json::field("connection_id", &credentialHostConfig::connection_id),
      json::field("alias", &credentialHostConfig::alias),
      json::field("mail", &credentialHostConfig::mail),
      json::field("website", &credentialHostConfig::website, json::Omit::Empty),
      json::field("protected_files", &credentialHostConfig::protected_files),
      json::field("isolation_verified", &credentialHostConfig::isolation_verified),
  };
  return t;
}

Result<loadedCredentialHost> parseCredentialHost(std::string_view text) {
  loadedCredentialHost out;
  if (!json::decode(text, out.config, json::kStrict).ok()) return unavailable();
  const credentialHostConfig& c = out.config;
  // A key_version of at least 1 also keeps the expected_version of the description, key_version -
  // 1, from going below 0.
  if (!protocolID(c.host_id) || c.key_version < 1 || !platform::isAbsolutePath(c.vault_directory) ||
      c.alias.empty()) {
    return unavailable();
  }
  // The two modes exclude each other. A multi-user host must leave the owner, conversation and
  // connection ids and the protected files empty, and a single-user host must give all three ids.
  // A leftover owner_id in a multi-user file is therefore refused, not ignored.
  if (c.multiUser()) {
    if (!c.owner_id.empty() || !c.conversation_id.empty() || !c.connection_id.empty() ||
        !c.protected_files.empty()) {
      return unavailable();
    }
  } else if (!protocolID(c.owner_id) || !protocolID(c.conversation_id) || !protocolID(c.connection_id)) {
    return unavailable();
  }
  // An absent website and an empty one count the same. Any other value must match exactly, so even
  // an added trailing slash is refused.
  const std::string website = c.website.value_or("");
  // The one website whose logins this build verifies.
  if (!website.empty() && website != websiteBaseURL()) return unavailable();
  // Hashing the canonical form keeps the version stable when only white space or key order
  // changes, while a changed value gives a new one.
  auto canonical = authorization::Canonical(text);
  if (!canonical.ok()) return unavailable();
  out.version = authorization::Hash(*canonical);
  return out;
}

Result<loadedCredentialHost> loadCredentialHost(const std::string& profileDir) {
  AQ_TRY(checkSecureVaultDirectory(profileDir));
  const std::string path = platform::joinPath(platform::cleanPath(profileDir), kCredentialHostFile);
  // The entry itself is examined, so a symbolic link is refused even when its target is a valid
  // file. A size of exactly 32768 bytes still passes.
  auto st = platform::linkStatus(path);
  if (!st.ok() || st->type != platform::FileType::Regular || st->size > kCredentialHostMaxBytes) {
    return unavailable();
  }
  AQ_TRY(verifyVaultACL(path, true));
  platform::ReadOptions opts;
  // The size cap and the regular-file demand are repeated for the read, because the file could
  // have changed since it was examined.
  opts.maxBytes = kCredentialHostMaxBytes;
  opts.regularOnly = true;
  auto text = platform::readFile(path, opts);
  if (!text.ok()) return unavailable();
  return parseCredentialHost(*text);
}

Status credentialHostInit(const std::string& profileDir) {
  AQ_TRY(checkSecureVaultDirectory(profileDir));
  const std::string path = platform::joinPath(platform::cleanPath(profileDir), kHostSigningKeyFile);
  // Made once: an existing key is never replaced.
  auto file = platform::createNewFile(path, 0600);
  if (!file.ok()) return unavailable();
  // The common 64-byte form: a random seed followed by its public key.
  auto seed = randomBytes(authorization::kEd25519SeedSize);
  if (!seed.ok()) return unavailable();
  Secret key(std::move(seed).value());
  auto publicKey = authorization::ed25519PublicKey(key.bytes());
  if (!publicKey) return unavailable();
  key.mutableBytes().reserve(kHostSigningKeyBytes);
  key.mutableBytes() += *publicKey;
  // Syncing before the close lets a failed write to disk show up here, before success is reported.
  if (!file->write(key.bytes()).ok() || !file->sync().ok() || !file->close().ok()) return unavailable();
  key.wipe();
  return privatePermissions(path, false);
}

Result<Secret> readHostSigningKey(const std::string& dir) {
  const std::string path = platform::joinPath(platform::cleanPath(dir), kHostSigningKeyFile);
  platform::ReadOptions opts;
  opts.maxBytes = kHostSigningKeyBytes;
  opts.regularOnly = true;
  auto read = platform::readFile(path, opts);
  if (!read.ok()) return unavailable();
  Secret key(std::move(read).value());
  // A file shorter than 64 bytes can be read without error, so the length is compared as well.
  if (key.size() != kHostSigningKeyBytes) return unavailable();
  return key;
}

Result<json::Value> credentialHostDescription(const Client& client, const std::string& profileDir) {
  AQ_ASSIGN(loadedCredentialHost host, loadCredentialHost(profileDir));
  std::string publicKey;
  {
    AQ_ASSIGN(Secret key, readHostSigningKey(profileDir));
    // Bytes 0 to 31 are the seed and 32 to 63 the public key. Only the public part leaves this
    // block, and the key object ends with it.
    publicKey = key.bytes().substr(32);
  }
  const credentialHostConfig& c = host.config;
  // The platform this host really runs on; the service must not be told
  // another.
  const std::string platformName(platform::operatingSystemName());
  json::Value caps = json::Value::record();
  caps.set("protocol_version", 1);
  caps.set("platform", platformName);
  caps.set("supported_scopes", json::Value::array({"once", "session", "persistent"}));
  caps.set("credential_transport", true);
  // This and the next entry repeat what the configuration states in isolation_verified; nothing is
  // measured here.
  caps.set("protected_storage", c.isolation_verified ? "isolated-account" : "unverified");
  caps.set("file_operation_enforcement", c.isolation_verified ? "protected-service-only" : "unavailable");
  caps.set("host_approval", false);
  caps.set("native_auth_types", json::Value::array());
  caps.set("local_presence_required", true);

  json::Value out = json::Value::object();
  out.set("agent_id", recordID(client.profile().User));
  out.set("capabilities", std::move(caps));
  out.set("config_version", host.version);
  // The version before this key: key_version 3 gives 2, and a first key with version 1 gives 0.
  out.set("expected_version", c.key_version - 1);
  // The fingerprint covers the 32 raw key bytes, not the base64 text sent as signing_key.
  out.set("fingerprint", authorization::Hash(publicKey));
  out.set("id", c.host_id);
  out.set("name", "Credential host (" + platformName + ")");
  out.set("signing_key", base64Encode(publicKey));
  return out;
}

// The same four inputs give the same slot, so no index of slots is needed to find one again.
// Changing the label, the field order or the decimal form of the version would give different
// names and leave existing slot files unreachable.
std::string credentialSlot(const std::string& orgID, const std::string& ownerID, const std::string& connectionID,
                           std::int64_t credentialVersion) {
  const std::string version = std::to_string(credentialVersion);
  return authorization::Hash(authorization::Fields({"credential-v2", orgID, ownerID, connectionID, version}));
}

Status deleteCredentialSlot(const std::string& vaultDir, const std::string& slot) {
  // The slot becomes part of a path below, so its form is checked before anything touches the
  // disk.
  if (!authorization::DigestPattern.match(slot)) return unavailable();
  AQ_TRY(checkSecureVaultDirectory(vaultDir));
  const std::string dir = platform::cleanPath(vaultDir);
  // Taken before the slot is examined, so that another user of the same lock cannot change the
  // file between the checks and the removal.
  auto lock = lockNamed(dir, kVaultLock, false);
  if (!lock.ok()) return unavailable();
  const std::string path = vaultSlotPath(dir, slot);
  auto type = platform::linkType(path);
  // Only a missing file counts as success, which makes a repeated delete harmless; any other
  // failure to examine the path is an error.
  if (!type.ok()) return platform::isNotFound(type.error()) ? Status::success() : Status(unavailable());
  if (*type != platform::FileType::Regular) return unavailable();
  AQ_TRY(verifyVaultACL(path, true));
  if (!platform::removeFile(path).ok()) return unavailable();
  return Status::success();
}

}  // namespace aq::credentials
