/*
 * Hands a vault secret to an operator-approved program, at most once per use id. vaultUse holds
 * one lock while it checks the identifiers, the operation on disk, the secure input that filled
 * the slot, that input's target and the approved program. Only then does it consult the receipt,
 * open the slot, save a new receipt and run the program. Every error it returns is the same fixed
 * one, so a caller cannot tell which check refused.
 */
#include "client/credentials/vault_use.h"

#include "client/base/crypto.h"
#include "client/base/patterns.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/credentials/secure_broker.h"
#include "client/credentials/secure_input.h"
#include "client/credentials/secure_target.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/file_probe.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"

namespace aq::credentials {

// vaultUseFingerprint hashes an operation as written through this table, so renaming or adding a
// field changes the fingerprint and receipts already stored stop matching.
const json::FieldTable<secureVaultOperation>& secureVaultOperation::jsonFields() {
  static const json::FieldTable<secureVaultOperation> t{
      json::field("conversation_id", &secureVaultOperation::conversation_id),
      json::field("source_target", &secureVaultOperation::source_target),
      json::field("title", &secureVaultOperation::title),
      json::field("purpose", &secureVaultOperation::purpose),
      json::field("vault_directory", &secureVaultOperation::vault_directory),
      json::field("slot", &secureVaultOperation::slot),
      json::field("executable", &secureVaultOperation::executable),
      json::field("sha256", &secureVaultOperation::sha256),
      json::field("args", &secureVaultOperation::args),
  };
  return t;
}

const json::FieldTable<secureVaultUseReceipt>& secureVaultUseReceipt::jsonFields() {
  static const json::FieldTable<secureVaultUseReceipt> t{
      json::field("id", &secureVaultUseReceipt::id),
      json::field("conversation_id", &secureVaultUseReceipt::conversation_id),
      json::field("request_id", &secureVaultUseReceipt::request_id),
      json::field("operation_id", &secureVaultUseReceipt::operation_id),
      json::field("fingerprint", &secureVaultUseReceipt::fingerprint),
      json::field("state", &secureVaultUseReceipt::state),
  };
  return t;
}

namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

bool localID(std::string_view s) { return matches(Pattern::kVaultID, s); }
// A use id becomes part of a file name in vaultUseReceiptPath, so it has to pass this check before
// the path is built.
bool requestID(std::string_view s) { return matches(Pattern::kProtocolID, s); }

// The five words by which this program stores its input in one slot.
bool putsIntoSlot(const std::optional<std::vector<std::string>>& args, const secureVaultOperation& op) {
  // The whole list is compared, so an extra, missing or reordered word refuses, as do absent args.
  // For vault /v and slot s1 only secure-vault-put --vault-dir /v --slot s1 matches.
  return args && *args == std::vector<std::string>{"secure-vault-put", "--vault-dir", op.vault_directory, "--slot",
                                                   op.slot};
}

// The source target's program is this very executable, however either is
// reached through links.
bool isThisProgram(const std::string& executable) {
  // If either path cannot be found or resolved, the answer is false, so doubt counts as another
  // program.
  auto self = platform::executablePath();
  if (!self.ok()) return false;
  auto selfResolved = platform::resolveLinks(*self);
  auto targetResolved = platform::resolveLinks(executable);
  return selfResolved.ok() && targetResolved.ok() && *selfResolved == *targetResolved;
}

// The receipt already stored for this use, if any: its state when it belongs
// to exactly this use, a refusal for anything else.
Result<std::optional<std::string>> storedUse(const std::string& path, const secureVaultUseReceipt& expected) {
  auto status = platform::linkStatus(path);
  if (!status.ok()) {
    // Only a path known to be missing means an unused id. Any other failure refuses, because
    // taking it for unused could run the program a second time.
    if (platform::isNotFound(status.error())) return std::optional<std::string>();
    return unavailable();
  }
  secureVaultUseReceipt stored;
  if (!loadJSON(path, kVaultUseReceiptMaxBytes, stored).ok()) return unavailable();
  // A difference in any of these fields means the use id was already spent on something else; the
  // state is checked apart, as it may be either of the two that vaultUse writes.
  if (stored.id != expected.id || stored.conversation_id != expected.conversation_id ||
      stored.request_id != expected.request_id || stored.operation_id != expected.operation_id ||
      stored.fingerprint != expected.fingerprint || (stored.state != "unknown" && stored.state != "completed")) {
    return unavailable();
  }
  return std::optional<std::string>(stored.state);
}

}  // namespace

Result<std::map<std::string, secureVaultOperation>> secureVaultOperations(const std::string& profileDir) {
  std::map<std::string, secureVaultOperation> operations;
  if (!loadJSON(platform::joinPath(profileDir, kVaultOperationsFile), kVaultOperationsMaxBytes, operations).ok()) {
    return unavailable();
  }
  // Too many entries refuse the whole file instead of cutting it short: 100 pass, 101 do not.
  if (operations.size() > kVaultOperationsMaxEntries) return unavailable();
  return operations;
}

std::string vaultUseFingerprint(const secureVaultOperation& operation, const std::string& requestId) {
  json::Value doc = json::Value::record();
  doc.set("Operation", json::toJSON(operation));
  doc.set("Request", requestId);
  return sha256Hex(json::write(doc));
}

std::string vaultUseReceiptPath(const std::string& profileDir, const std::string& useId) {
  return platform::joinPath(profileDir, "vault-use-" + useId + ".json");
}

Result<std::string> secureBroker::vaultUse(const std::string& operationId, const std::string& useId,
                                           const std::string& requestId, const std::string& conversation,
                                           const vaultUseOptions& options) const {
  // The forms are checked before the lock is taken, so a malformed call neither waits nor touches
  // the profile.
  if (!localID(operationId) || !requestID(useId) || !requestID(requestId) ||
      !matches(Pattern::kBrokerID, conversation)) {
    return unavailable();
  }
  // Every use of the profile waits here, the program's run included; the
  // secure-input and vault locks are taken after it, one at a time.
  auto useLock = lockNamed(dir(), kVaultUseLock, false);
  if (!useLock.ok()) return unavailable();

  auto operations = secureVaultOperations(dir());
  if (!operations.ok()) return unavailable();
  auto found = operations->find(operationId);
  if (found == operations->end()) return unavailable();
  const secureVaultOperation& op = found->second;
  if (op.conversation_id != conversation || !localID(op.source_target) || !localID(op.slot) || op.title.empty() ||
      op.purpose.empty()) {
    return unavailable();
  }

  // The secret in the slot came from a completed secure input of this
  // conversation, made on this host ...
  if (!record(requestId, conversation).ok()) return unavailable();
  // The state reported here and the result in the local record read below must both be completed;
  // one of them alone is not enough.
  auto state = status(requestId, conversation);
  if (!state.ok() || *state != "completed") return unavailable();
  auto local = readSecureRecord(dir(), requestId);
  if (!local.ok()) return unavailable();
  // The key is not needed for the rest of this function, which can last as long as the program's
  // run, so it is dropped at once.
  local->private_key.reset();
  const secureTarget source = local->target;
  if (local->id != requestId || local->target_id != op.source_target || local->result != "completed" ||
      !local->reported || source.conversation_id != conversation) {
    return unavailable();
  }
  // ... whose target, unchanged in the policy, is this program storing its
  // standard input into the operation's slot.
  if (source.allow_current_human_direct) return unavailable();
  auto policy = securePolicy(dir());
  if (!policy.ok()) return unavailable();
  auto current = policy->find(op.source_target);
  // The targets are compared as JSON text, so an edit to any written field, even the title, makes
  // the earlier input unusable for this operation.
  if (current == policy->end() || secureTargetJSON(current->second) != secureTargetJSON(source)) {
    return unavailable();
  }
  if (!source.env_name.empty() || !putsIntoSlot(source.args, op)) return unavailable();
  if (!isThisProgram(source.executable) || !validateSecureTarget(source).ok()) return unavailable();

  secureTarget approved;
  // The operation is recast as a secure target so that the same validation and execution apply to
  // it as to an input's target. The destination is a fixed text because an operation has none.
  approved.conversation_id = conversation;
  approved.allow_current_human_direct = false;
  approved.title = op.title;
  approved.purpose = op.purpose;
  approved.destination = "approved fixed action";
  approved.executable = op.executable;
  approved.sha256 = op.sha256;
  approved.args = op.args;
  // Validation comes before the receipt is written, so an approved program that has changed leaves
  // the use id unspent.
  if (!validateSecureTarget(approved).ok()) return unavailable();
  if (!checkSecureVaultDirectory(op.vault_directory).ok()) return unavailable();

  // The fields are filled by position and are all strings, so a reordering in the struct would
  // compile and mix them up.
  secureVaultUseReceipt receipt{useId, conversation, requestId, operationId, vaultUseFingerprint(op, requestId),
                                "unknown"};
  const std::string path = vaultUseReceiptPath(dir(), useId);
  // A replay gets here only after passing all the checks above, so a stored receipt stops
  // answering once the policy or the operation no longer fits.
  AQ_ASSIGN(std::optional<std::string> stored, storedUse(path, receipt));
  // A stored use is final: whatever the program did, it never runs twice.
  if (stored) return *stored;

  // Opened after the replay check, so a replay never touches the secret, and before the receipt is
  // saved, so an unreadable slot does not spend the use id.
  auto secret = openSecureVault(op.vault_directory, op.slot);
  if (!secret.ok()) return unavailable();
  // On disk before the run, so a crash during it can never lead to a second.
  if (!saveJSON(path, receipt).ok()) return unavailable();
  if (options.receiptSaved) options.receiptSaved();
  const std::string_view outcome = executeSecureTarget(secret->bytes(), approved);
  secret->wipe();
  // The program may have acted before it failed, so the answer is unknown and not an error. The
  // receipt on disk already says so and needs no second save.
  if (outcome != kSecureCompleted) return std::string("unknown");
  receipt.state = "completed";
  // If the final state cannot be saved, the caller hears unknown even though the program
  // succeeded, because completed was not recorded for a replay to find.
  if (!saveJSON(path, receipt).ok()) return std::string("unknown");
  return std::string("completed");
}

}  // namespace aq::credentials
