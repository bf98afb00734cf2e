// The maintenance pass: journal sweeps, key scrubs and connection clean-up.
// Nothing here reports a failure: whatever fails is skipped and the next
// pass, seconds later, tries again.
#include <algorithm>
#include <utility>
#include <vector>

#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secret_json.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::credentials {

namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

constexpr std::string_view kJournalPrefix = "authorization-";
constexpr std::string_view kJournalSuffix = ".json";

// One item of the service's connection list, as far as the sweep reads it.
struct connectionSummary {
  std::string host_id;
  std::string conversation_id;
  int64_t key_version = 0;
  std::string id;
  std::string owner_id;
  std::string org_id;
  std::string state;
  int64_t credential_version = 0;
  std::string cleanup_state;

  static const json::FieldTable<connectionSummary>& jsonFields() {
    using C = connectionSummary;
    static const json::FieldTable<C> t{
        json::field("host_id", &C::host_id),
        json::field("conversation_id", &C::conversation_id),
        json::field("key_version", &C::key_version),
        json::field("id", &C::id),
        json::field("owner_id", &C::owner_id),
        json::field("org_id", &C::org_id),
        json::field("state", &C::state),
        json::field("credential_version", &C::credential_version),
        json::field("cleanup_state", &C::cleanup_state),
    };
    return t;
  }
};

// The directory's entries in name order; false when it cannot be listed.
bool sortedEntries(const std::string& dir, std::vector<std::string>& names) {
  auto listed = platform::listDirectory(dir);
  if (!listed.ok()) return false;
  names = std::move(listed).value();
  std::sort(names.begin(), names.end());
  return true;
}

// The operation ids of the journal files among the names.
std::vector<std::string> journalIDs(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    if (name.size() <= kJournalPrefix.size() + kJournalSuffix.size() || !name.starts_with(kJournalPrefix) ||
        !name.ends_with(kJournalSuffix)) {
      continue;
    }
    auto type = platform::linkType(platform::joinPath(dir, name));
    if (!type.ok() || *type != platform::FileType::Regular) continue;
    ids.push_back(name.substr(kJournalPrefix.size(), name.size() - kJournalPrefix.size() - kJournalSuffix.size()));
  }
  return ids;
}

bool ended(const std::shared_ptr<CancelToken>& cancel) { return cancel && cancel->cancelled(); }

}  // namespace

void credentialService::maintain(const std::shared_ptr<CancelToken>& cancel) {
  if (!config.multiUser()) {
    sweep(cancel);
    return;
  }
  std::vector<std::string> names;
  if (!sortedEntries(dir, names)) return;
  for (const std::string& name : names) {
    if (ended(cancel)) return;
    if (!name.starts_with(kOwnerDirPrefix)) continue;
    const std::string ownerDir = platform::joinPath(dir, name);
    auto type = platform::linkType(ownerDir);
    if (!type.ok() || *type != platform::FileType::Directory) continue;
    auto owner = readOwnerRecord(ownerDir);
    if (!owner.ok()) continue;
    // A directory that was moved or whose record was rewritten belongs to
    // nobody we can name: its keys stay where they are.
    const std::string ns = ownerNamespace(config.host_id, owner->owner_id, owner->conversation_id, owner->provider);
    if (name != kOwnerDirPrefix + ns) continue;
    // Unchecked, so an owner whose provider the host stopped serving is still
    // cleaned up; the service refuses them all while the configuration on
    // disk is not the one this process started with.
    auto child = ownerService(owner->owner_id, owner->conversation_id, owner->provider, false);
    if (!child.ok()) continue;
    (*child)->sweep(cancel);
  }
}

void credentialService::sweep(const std::shared_ptr<CancelToken>& cancel) {
  std::vector<std::string> names;
  if (!sortedEntries(dir, names)) return;
  const std::vector<std::string> ids = journalIDs(dir, names);
  for (const std::string& id : ids) {
    scrubExpiredJournalKey(id);
    if (ended(cancel)) return;
    (void)advanceLive(cancel, id, false);
  }
  if (ended(cancel)) return;

  MutexLock lock(mu);
  json::Value answer;
  if (!api("GET", "/v1/credential-connections", json::Value::record(), &answer).ok()) return;
  const json::Value* items = answer.find("items");
  if (items == nullptr || !items->isArray()) return;
  const bool child = !rootDir.empty();
  for (const json::Value& value : items->items()) {
    connectionSummary item;
    if (!json::fromJSON(value, item, json::kLenient).ok()) continue;
    if (item.owner_id != config.owner_id) continue;
    const bool own = item.id == config.connection_id;
    const bool older = child && item.host_id == config.host_id && item.conversation_id == config.conversation_id &&
                       item.key_version < config.key_version &&
                       item.id == multiUserConnection(item.host_id, item.owner_id, item.conversation_id,
                                                      item.key_version, provider(config));
    if (!own && !older) continue;

    const bool revoked = item.state == "revoked";
    const int64_t last = revoked ? item.credential_version : item.credential_version - 1;
    bool failed = false;
    if (revoked) {
      for (auto& [invocation, secret] : ephemeral) secret.wipe();
      ephemeral.clear();
      for (const std::string& id : ids) {
        if (!scrubJournalKeyLocked(id, true).ok()) failed = true;
      }
    }
    for (int64_t v = 1; v <= last && !failed; ++v) {
      // A service that names an absurd version must not hold the service
      // past the broker's shutdown.
      if (ended(cancel) ||
          !deleteCredentialSlot(config.vault_directory, credentialSlot(item.org_id, item.owner_id, item.id, v)).ok()) {
        failed = true;
      }
    }
    if (!failed && revoked && item.cleanup_state == "pending") {
      json::Value body = json::Value::record();
      body.set("expected_version", item.credential_version);
      body.set("state", "cleanup_confirmed");
      (void)api("POST", "/v1/credential-connections/" + item.id + "/report", body, nullptr);
    }
  }
}

void credentialService::scrubExpiredJournalKey(const std::string& id) {
  MutexLock lock(mu);
  (void)scrubJournalKeyLocked(id, false);
}

Status credentialService::scrubJournalKeyLocked(const std::string& id, bool revoked) {
  if (!authorization::IDPattern.match(id)) return unavailable();
  auto held = lockNamed(dir, kAuthorizationLock, false);
  if (!held.ok()) return unavailable();

  // Not load(): a record of another configuration is exactly one whose key
  // must go.
  const std::string file = path(id);
  auto type = platform::linkType(file);
  if (!type.ok() || *type != platform::FileType::Regular) return unavailable();
  if (!verifyVaultACL(file, true).ok()) return unavailable();
  auto read = readStateFile(file, kJournalMaxBytes);
  if (!read.ok()) return unavailable();
  Secret text(std::move(read).value());
  protectedRecord record;
  if (!decodeSecretJSON(text.bytes(), record, json::kLenient).ok()) return unavailable();
  if (record.input.id != id) return unavailable();
  if (record.private_key.size() == 0) return Status::success();

  auto host = loadCredentialHost(signingDir());
  const bool expired = record.form && nowUnix() >= record.form->ExpiresUnix;
  const bool reconfigured = host.ok() && host->version != record.config_version;
  const bool revokedHere =
      revoked && record.connection.ID == config.connection_id && record.session.OwnerID == config.owner_id;
  if (!expired && !reconfigured && !revokedHere) return Status::success();

  record.dropKey();
  clearEphemeral(id);
  if (!record.credential_attempted && !record.execution_attempted) record.state = "cancelled";
  return save(record);
}

}  // namespace aq::credentials
