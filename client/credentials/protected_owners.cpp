// Resolving a request to the service of its owner. A single-user host serves
// its one owner from the root; a multi-user host gives every owner and
// provider a child of its own, with a directory that is at once that owner's
// vault and journal, so no owner's operation can reach another's secrets.
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::credentials {

namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

bool knownProvider(const std::string& name) { return name == "imap" || name == "plumora-web"; }

// The first 32 hex digits of the hash of the fields; a website owner's
// identifiers also name the website, so they never meet a mail owner's.
std::string derivedID(std::vector<std::string> fields, const std::string& name) {
  if (name == "plumora-web") {
    fields.emplace_back("plumora-web");
    fields.emplace_back(websiteBaseURL());
  }
  std::vector<std::string_view> views(fields.begin(), fields.end());
  return authorization::Hash(authorization::Fields(std::span<const std::string_view>(views))).substr(0, 32);
}

// The child's configuration: the root's, narrowed to one owner and provider.
credentialHostConfig childConfig(const credentialHostConfig& root, const std::string& ownerID,
                                 const std::string& conversationID, const std::string& name,
                                 const std::string& ownerDir) {
  credentialHostConfig c = root;
  c.multi_user = false;
  c.owner_id = ownerID;
  c.conversation_id = conversationID;
  c.vault_directory = ownerDir;
  c.connection_id = multiUserConnection(root.host_id, ownerID, conversationID, root.key_version, name);
  if (name == "plumora-web") {
    c.website = std::string(websiteBaseURL());
    c.smtp = credentialHostSMTP{};
    c.mail = credentialHostMail{};
    c.alias = "Plumora 网站";
  } else {
    c.website.reset();
  }
  return c;
}

}  // namespace

const json::FieldTable<ownerRecord>& ownerRecord::jsonFields() {
  using O = ownerRecord;
  static const json::FieldTable<O> t{
      json::field("owner_id", &O::owner_id),
      json::field("conversation_id", &O::conversation_id),
      json::field("provider", &O::provider),
  };
  return t;
}

Result<ownerRecord> readOwnerRecord(const std::string& ownerDir) {
  const std::string file = platform::joinPath(ownerDir, kOwnerRecordFile);
  auto type = platform::linkType(file);
  if (!type.ok() || *type != platform::FileType::Regular) return unavailable();
  if (!verifyVaultACL(file, true).ok()) return unavailable();
  ownerRecord record;
  LoadOptions options;
  options.refused = &kErrSecureInputUnavailable;
  options.invalid = &kErrSecureInputUnavailable;
  AQ_TRY(loadJSON(file, kOwnerRecordMaxBytes, record, options));
  if (record.provider.empty()) record.provider = "imap";
  return record;
}

bool supportsProvider(const credentialHostConfig& config, const std::string& name) {
  const bool website = config.website && *config.website == websiteBaseURL();
  if (config.multiUser()) {
    if (name == "imap") return !config.website || config.website->empty() || !config.mail.address.empty();
    if (name == "plumora-web") return website;
    return false;
  }
  return knownProvider(name) && name == provider(config);
}

std::string ownerNamespace(const std::string& hostID, const std::string& ownerID, const std::string& conversationID,
                           const std::string& name) {
  return derivedID({"owner", hostID, ownerID, conversationID}, name);
}

std::string multiUserConnection(const std::string& hostID, const std::string& ownerID,
                                const std::string& conversationID, int64_t keyVersion, const std::string& name) {
  return derivedID({"connection", hostID, ownerID, conversationID, std::to_string(keyVersion)}, name);
}

Result<credentialService*> credentialService::ownerService(const std::string& ownerID,
                                                           const std::string& conversationID,
                                                           const std::string& name, bool checked) {
  if (!knownProvider(name)) return unavailable();
  if (checked && !supportsProvider(config, name)) return unavailable();
  if (!config.multiUser()) {
    if (!ownerID.empty() && ownerID != config.owner_id) return unavailable();
    if (!conversationID.empty() && conversationID != config.conversation_id) return unavailable();
    return this;
  }

  if (!authorization::IDPattern.match(ownerID) || !authorization::IDPattern.match(conversationID)) {
    return unavailable();
  }
  if (!current().ok()) return unavailable();

  MutexLock lock(mu);
  const std::string ns = ownerNamespace(config.host_id, ownerID, conversationID, name);
  if (auto it = children.find(ns); it != children.end()) return it->second.get();

  const std::string ownerDir = platform::joinPath(dir, kOwnerDirPrefix + ns);
  auto status = platform::linkStatus(ownerDir);
  if (!status.ok()) {
    if (!platform::isNotFound(status.error())) return unavailable();
    if (!initSecureVault(ownerDir).ok()) return unavailable();
  }
  if (!checkSecureVaultDirectory(ownerDir).ok()) return unavailable();

  ownerRecord owner{ownerID, conversationID, name};
  const std::string ownerFile = platform::joinPath(ownerDir, kOwnerRecordFile);
  if (!saveJSON(ownerFile, owner).ok() || !privatePermissions(ownerFile, false).ok()) return unavailable();

  auto child = std::make_unique<credentialService>(client);
  child->rootDir = dir;
  child->smtp = smtp;
  child->dir = ownerDir;
  child->config = childConfig(config, ownerID, conversationID, name, ownerDir);
  child->configVersion = configVersion;
  child->mail = mail;
  child->web = web;
  child->clock = clock;
  credentialService* made = child.get();
  children.emplace(ns, std::move(child));
  return made;
}

Result<credentialService*> credentialService::forProvider(const std::string& ownerID,
                                                          const std::string& conversationID,
                                                          const std::string& name) {
  std::string chosen = name;
  if (chosen.empty()) {
    chosen = provider(config);
    if (config.multiUser() && supportsProvider(config, "imap")) chosen = "imap";
  }
  return ownerService(ownerID, conversationID, chosen, true);
}

}  // namespace aq::credentials
