// Moving a protected operation forward: the owner's decision, the credential
// typed into the form, the execution claim, the execution itself and its
// report. The journal says what is about to happen before it happens, so a
// crash leaves an operation that is reported "unknown", never one that runs
// twice.
#include <string>
#include <utility>

#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/protected_answers.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/files.h"
#include "packages/authorization-protocol/envelope.h"

namespace aq::credentials {

namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

mailPolicy policyOf(const credentialHostConfig& config) {
  return mailPolicy{config.mail.address, config.mail.server_name, config.mail.mailbox};
}

bool isFinal(const std::string& state) { return state == "cancelled" || state == "failed" || state == "unknown"; }

// A record that every later step answers unchanged, with no service request
// and no save: no form key left to expire, and either its execution reported
// or a final state reached without an attempt.
bool isSettled(const protectedRecord& record) {
  if (record.private_key.size() > 0) return false;
  if (record.execution_attempted) return record.execution_reported;
  return isFinal(record.state) || record.state == "succeeded";
}

// How many settled answers a service keeps.
constexpr std::size_t kSettledAnswers = 256;

}  // namespace

const json::FieldTable<pollAnswer>& pollAnswer::jsonFields() {
  static const json::FieldTable<pollAnswer> t{
      json::field("request", &pollAnswer::request),
      json::field("session", &pollAnswer::session),
  };
  return t;
}

const json::FieldTable<claimAnswer>& claimAnswer::jsonFields() {
  static const json::FieldTable<claimAnswer> t{
      json::field("execution", &claimAnswer::execution),
      json::field("execute", &claimAnswer::execute),
  };
  return t;
}

const json::FieldTable<envelopeAnswer>& envelopeAnswer::jsonFields() {
  static const json::FieldTable<envelopeAnswer> t{json::field("envelope", &envelopeAnswer::envelope)};
  return t;
}

const json::FieldTable<inputAnswer>& inputAnswer::jsonFields() {
  static const json::FieldTable<inputAnswer> t{json::field("state", &inputAnswer::state)};
  return t;
}

Status putCredential(const std::string& vaultDir, const std::string& slot, const Secret& value) {
  const std::string& bytes = value.bytes();
  std::size_t offset = 0;
  return putSecureVault(vaultDir, slot, [&](char* buffer, std::size_t n) -> Result<std::size_t> {
    std::size_t k = std::min(n, bytes.size() - offset);
    bytes.copy(buffer, k, offset);
    offset += k;
    return k;
  });
}

Result<Secret> credentialService::claimCredential(protectedRecord& record) const {
  envelopeAnswer claimed;
  if (!fetchAnswer(*this, "POST", "/v1/credential-inputs/" + record.form->ID + "/claim", json::Value::object(), claimed)
           .ok()) {
    return unavailable();
  }
  auto opened = authorization::Open(record.private_key.bytes(), claimed.envelope.PublicKey, claimed.envelope.Nonce,
                                    claimed.envelope.Ciphertext, *record.form);
  record.dropKey();
  Secret plaintext;
  if (opened.ok()) plaintext = Secret(std::string(opened->view()));
  if (!save(record).ok() || !opened.ok()) return unavailable();
  return plaintext;
}

Result<bool> credentialService::attemptExecution(protectedRecord& record) const {
  record.execution_attempted = true;
  record.state = "unknown";
  record.result_code = "unknown";
  // Nothing is claimed unless the journal already says it may have run.
  if (!save(record).ok()) return unavailable();
  json::Value body = json::Value::record();
  body.set("request_id", record.request.ID);
  body.set("invocation_id", record.input.id);
  body.set("operation_digest", record.request.OperationDigest);
  body.set("runtime_id", record.session.RuntimeID);
  claimAnswer claim;
  if (!fetchAnswer(*this, "POST", "/v1/authorization-executions/claim", body, claim).ok()) return unavailable();
  return claim.execute && claim.execution.ID == record.input.id &&
         claim.execution.OperationDigest == record.request.OperationDigest;
}

protectedStep credentialService::finishExecution(protectedRecord& record) {
  if (!save(record).ok()) {
    // The journal still holds the attempt, which is all that can be said.
    protectedResult lost;
    lost.id = record.input.id;
    lost.state = "unknown";
    lost.result_code = "unknown";
    return {lost, unavailable()};
  }
  // A failed report is sent again by every later step.
  (void)report(record);
  return {resultOf(record), Status::success()};
}

std::string credentialService::vaultSlotOf(const protectedRecord& record) const {
  return credentialSlot(record.session.OrgID, record.session.OwnerID, record.connection.ID,
                        record.connection.CredentialVersion);
}

const protectedWeb& credentialService::webAdapter() const {
  static const plumoraWeb fallback;
  return web ? *web : fallback;
}

Status credentialService::completeInput(const protectedRecord& record, const char* state) const {
  json::Value body = json::Value::record();
  body.set("state", state);
  return api("POST", "/v1/credential-inputs/" + record.form->ID + "/complete", body, nullptr);
}

Status credentialService::reportConnection(const protectedRecord& record, const char* state) const {
  json::Value body = json::Value::record();
  body.set("expected_version", record.connection.CredentialVersion);
  body.set("state", state);
  if (std::string_view(state) == "active") {
    body.set("form_id", record.form ? record.form->ID : std::string());
    body.set("saved", record.saved);
  }
  return api("POST", "/v1/credential-connections/" + record.connection.ID + "/report", body, nullptr);
}

Status credentialService::report(protectedRecord& record) {
  json::Value body = json::Value::record();
  body.set("state", record.state);
  body.set("result_code", record.result_code);
  body.set("operation_digest", record.request.OperationDigest);
  if (!api("POST", "/v1/authorization-executions/" + record.input.id + "/complete", body, nullptr).ok()) {
    return unavailable();
  }
  record.execution_reported = true;
  return save(record);
}

std::optional<protectedResult> credentialService::settledResult(const std::string& id) {
  std::shared_ptr<const settledAnswer> kept;
  {
    MutexLock lock(settledMu);
    auto it = settled.find(id);
    if (it == settled.end()) return std::nullopt;
    kept = it->second;
  }
  // Whatever fails here is left to the full step, which refuses it.
  if (!current().ok()) return std::nullopt;
  auto stamp = platform::fileStamp(path(id));
  if (!stamp.ok() || *stamp != kept->stamp) return std::nullopt;
  return kept->result;
}

void credentialService::keepSettled(const std::string& id, const platform::FileStamp& stamp,
                                    const protectedResult& result) {
  auto kept = std::make_shared<const settledAnswer>(settledAnswer{stamp, result});
  MutexLock lock(settledMu);
  // Bounded: a broker that answers many operations keeps only the latest.
  if (settled.size() >= kSettledAnswers && settled.find(id) == settled.end()) settled.clear();
  settled[id] = std::move(kept);
}

protectedStep credentialService::advanceLive(const std::shared_ptr<CancelToken>& cancel, const std::string& id,
                                             bool proceed) {
  // A step of a settled operation reads its journal and nothing else: no
  // save, no service request, and no credential in memory to clear, since
  // one is held only for an operation whose journal says it is still under
  // way. While the journal file is the very file such a step last read, and
  // the configuration is as it was, that step's answer is the answer, and
  // giving it needs neither the service's lock nor the journal's: it is what
  // a step taking both at this moment would answer.
  if (auto answer = settledResult(id)) return {std::move(*answer), Status::success()};

  MutexLock lock(mu);
  if (!current().ok()) return {{}, unavailable()};
  auto held = lockNamed(dir, kAuthorizationLock, false);
  if (!held.ok()) return {{}, unavailable()};
  const std::string file = path(id);
  const auto before = std::chrono::system_clock::now();
  auto stampBefore = platform::fileStamp(file);
  auto loaded = load(id);
  if (!loaded.ok()) return {{}, unavailable()};
  // The loaded key is wiped with the record when the step ends, whichever way.
  protectedRecord record = std::move(loaded).value();
  const bool wasSettled = isSettled(record);
  protectedStep step = advanceLocked(cancel, record, proceed);
  // Kept only when what was read is provably what the stamp describes: the
  // file is unchanged since before the read, and old enough that any later
  // change shows in its stamp.
  bool keep = wasSettled && step.status.ok() && stampBefore.ok() &&
              settledStamp(*stampBefore, before, configVerdict.margin);
  if (keep) {
    auto stampAfter = platform::fileStamp(file);
    keep = stampAfter.ok() && *stampAfter == *stampBefore;
  }
  if (keep) {
    keepSettled(id, *stampBefore, step.result);
  } else {
    MutexLock forget(settledMu);
    settled.erase(id);
  }
  return step;
}

protectedStep credentialService::advanceLocked(const std::shared_ptr<CancelToken>& cancel, protectedRecord& record,
                                               bool proceed) {
  const std::string& id = record.input.id;
  auto result = [&record](Status s = Status::success()) { return protectedStep{resultOf(record), std::move(s)}; };

  if (record.form && record.private_key.size() > 0 && nowUnix() >= record.form->ExpiresUnix) {
    record.dropKey();
    clearEphemeral(id);
    if (!record.credential_attempted) record.state = "cancelled";
    if (!save(record).ok()) return result(unavailable());
  }

  // An operation that can no longer run needs no credential in memory, even
  // when another process or a failed save ended it behind this one's back.
  if (record.execution_attempted || isFinal(record.state) || record.state == "succeeded") clearEphemeral(id);
  if (record.execution_attempted) {
    if (!record.execution_reported) (void)report(record);
    return result();
  }
  if (isFinal(record.state) || record.state == "succeeded") return result();

  if (record.state == "initializing") {
    if (!proceed) return result();
    if (!initialize(record).ok()) return result(unavailable());
    if (record.state == "failed" || record.state == "cancelled") return result();
  }

  pollAnswer poll;
  if (!fetchAnswer(*this, "GET", "/v1/authorization-requests/" + record.request.ID, json::Value::object(), poll).ok()) {
    return result(unavailable());
  }
  if (poll.request.OperationDigest != record.request.OperationDigest || poll.session.OwnerID != config.owner_id ||
      poll.session.ID != record.session.ID) {
    return result(unavailable());
  }
  const TimePoint t = now();
  const bool live = poll.session.State == "active" && t < poll.session.IdleExpiresAt && t < poll.session.ExpiresAt;
  const std::string& rs = poll.request.State;
  if (!live || rs == "denied" || rs == "cancelled" || rs == "expired") {
    record.state = "cancelled";
    record.dropKey();
    clearEphemeral(id);
    (void)save(record);
    return result();
  }
  if (rs != "approved" || !proceed) return result();

  if (record.input.action == "web.login") return advanceWebLogin(cancel, record);

  if (!record.file && record.form) {
    if (!credentials(cancel, record).ok()) return result(unavailable());
    if (!record.credential_reported) return result();
  }

  Secret credential;
  if (!record.file) {
    auto memory = ephemeral.find(id);
    if (memory != ephemeral.end() && memory->second.size() > 0) {
      credential = Secret(std::string(memory->second.bytes()));
    } else {
      // A credential typed into this operation's form and not kept lived in
      // memory only: once that copy is gone the owner is asked again, rather
      // than served whatever an earlier operation left in the slot.
      auto opened = record.form && !record.saved ? Result<Secret>(unavailable())
                                                 : openSecureVault(config.vault_directory, vaultSlotOf(record));
      if (!opened.ok()) {
        record.state = "failed";
        record.result_code = "reauth_required";
        (void)reportConnection(record, "reauth_required");
        (void)save(record);
        return result(unavailable());
      }
      credential = std::move(opened).value();
    }
  }

  auto execute = attemptExecution(record);
  // Once attempted the operation never runs again, so the memory copy has
  // served its purpose whatever the claim said.
  clearEphemeral(id);
  if (!execute.ok()) return result(unavailable());
  if (!*execute) return result();

  bool succeeded = false;
  if (record.file) {
    Status deleted = deleteProtectedFile(record.file->path, record.file->identity, record.file->digest);
    succeeded = deleted.ok();
    if (!succeeded) record.result_code = "resource_changed";
  } else {
    AdapterContext ctx;
    ctx.cancel = cancel.get();
    auto read = mail->Read(ctx, policyOf(config), credential.bytes(), record.input.action, record.input.query);
    if (read.ok()) {
      record.mail_result = std::move(read).value();
      succeeded = true;
    } else if (read.error().is(kErrReauthRequired)) {
      record.result_code = "reauth_required";
      (void)reportConnection(record, "reauth_required");
    }
  }
  credential.wipe();
  if (succeeded) {
    record.state = "succeeded";
    record.result_code = "ok";
  } else {
    record.state = "failed";
    if (record.result_code == "unknown") record.result_code = "unavailable";
  }
  if (!record.file && !record.saved && record.form) (void)reportConnection(record, "disconnected");
  return finishExecution(record);
}

Status credentialService::credentials(const std::shared_ptr<CancelToken>& cancel, protectedRecord& record) {
  if (record.credential_reported) return Status::success();
  if (!record.credential_attempted) {
    inputAnswer input;
    if (!fetchAnswer(*this, "GET", "/v1/credential-inputs/" + record.form->ID, json::Value::object(), input).ok()) {
      return unavailable();
    }
    if (input.state != "submitted") {
      record.state = "awaiting_credentials";
      return save(record);
    }
    record.credential_attempted = true;
    record.state = "unknown";
    if (!save(record).ok()) return unavailable();

    auto claimed = claimCredential(record);
    if (!claimed.ok()) return unavailable();
    Secret plaintext = std::move(claimed).value();

    AdapterContext ctx;
    ctx.cancel = cancel.get();
    auto parsed = parseMailCredentials(plaintext.bytes());
    if (!parsed.ok() || !mail->Validate(ctx, policyOf(config), plaintext.bytes()).ok()) {
      record.state = "failed";
      record.result_code = "reauth_required";
      (void)completeInput(record, "failed");
      (void)save(record);
      return unavailable();
    }
    if (parsed->SaveConnection) {
      if (!putCredential(config.vault_directory, vaultSlotOf(record), plaintext).ok()) return unavailable();
      record.saved = true;
    } else {
      clearEphemeral(record.input.id);
      ephemeral.emplace(record.input.id, Secret(std::string(plaintext.bytes())));
    }
    record.credential_validated = true;
    record.state = "ready";
    if (!save(record).ok()) return unavailable();
  }
  if (!record.credential_validated) return unavailable();
  if (!record.saved) {
    auto memory = ephemeral.find(record.input.id);
    if (memory == ephemeral.end() || memory->second.size() == 0) {
      record.state = "failed";
      record.result_code = "reauth_required";
      (void)reportConnection(record, "reauth_required");
      (void)save(record);
      return unavailable();
    }
  }
  if (!completeInput(record, "completed").ok()) return unavailable();
  if (!reportConnection(record, "active").ok()) return unavailable();
  record.credential_reported = true;
  return save(record);
}

}  // namespace aq::credentials
