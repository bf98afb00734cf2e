// The website login: the login itself is the only check of the credential,
// so claim, open, login and keeping the credential happen in one step, and an
// unsaved website credential never outlives that step.
#include <string>
#include <utility>

#include "client/core/fixed_errors.h"
#include "client/credentials/protected_answers.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secure_vault.h"

namespace aq::credentials {

namespace {

// Carries a protected record through one website login. The credential comes from a submitted
// input form or, without a form, from the vault; it is parsed and then handed to the web adapter,
// whose answer is written into the record. A record with a form is saved as attempted before its
// credential is claimed, and attemptExecution has to agree before the login is sent. Once the
// adapter has answered, the step ends in finishExecution; earlier exits save the record or return
// it as it stands.
Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

}  // namespace

protectedStep credentialService::advanceWebLogin(const std::shared_ptr<CancelToken>& cancel,
                                                 protectedRecord& record) {
  // Holds the record by reference, so each return reports the state the record has at that moment,
  // not the one at entry.
  auto result = [&record](Status s = Status::success()) { return protectedStep{resultOf(record), std::move(s)}; };
  const bool hasForm = record.form.has_value();
  const std::string slot = vaultSlotOf(record);

  Secret credential;
  if (hasForm) {
    // An earlier pass already went for this credential, so it is neither fetched nor claimed
    // again.
    if (record.credential_attempted) return result();
    inputAnswer input;
    if (!fetchAnswer(*this, "GET", "/v1/credential-inputs/" + record.form->ID, json::Value::object(), input).ok()) {
      return result(unavailable());
    }
    if (input.state == "failed" || input.state == "cancelled" || input.state == "expired") {
      record.state = "cancelled";
      record.result_code = "cancelled";
      record.dropKey();
      return result(save(record));
    }
    if (input.state != "submitted") {
      record.state = "awaiting_credentials";
      return result(save(record));
    }
    // Saved before the claim: if the program stops after this point, the stored record reads
    // attempted and "unknown", and the check above keeps the next pass from claiming again. If the
    // save fails, the credential stays unclaimed.
    record.credential_attempted = true;
    record.state = "unknown";
    record.result_code = "unknown";
    if (!save(record).ok()) return result(unavailable());
    auto claimed = claimCredential(record);
    if (!claimed.ok()) return result(unavailable());
    credential = std::move(claimed).value();
  } else {
    auto opened = openSecureVault(config.vault_directory, slot);
    if (!opened.ok()) {
      record.state = "failed";
      record.result_code = "reauth_required";
      (void)reportConnection(record, "reauth_required");
      return result(save(record));
    }
    credential = std::move(opened).value();
  }

  // From here the credential is wiped when this step ends (Secret's destructor).
  auto parsed = parseMailCredentials(credential.bytes());
  if (!parsed.ok()) {
    record.state = "failed";
    record.result_code = "reauth_required";
    if (hasForm) (void)completeInput(record, "failed");
    return result(save(record));
  }
  const bool keep = parsed->SaveConnection;

  auto execute = attemptExecution(record);
  if (!execute.ok()) return result(unavailable());
  if (!*execute) return result();

  auto login = webAdapter().Login(cancel, credential.bytes());
  // A refusal by the website is what turns the record to "reauth_required". Any other error, such
  // as a timeout, proves nothing about the credential, so state and result_code stay as
  // attemptExecution left them.
  if (!login.ok()) {
    if (login.error().is(kErrWebsiteAuthRejected)) {
      record.state = "failed";
      record.result_code = "reauth_required";
      if (hasForm) (void)completeInput(record, "failed");
      (void)reportConnection(record, "reauth_required");
    }
  } else {
    record.state = "succeeded";
    record.result_code = "ok";
    record.web_result = std::move(login).value();
    record.credential_validated = true;
    if (hasForm) {
      if (keep) {
        // The login is proven either way; an unsaved credential only means
        // the owner is asked again next time.
        if (putCredential(config.vault_directory, slot, credential).ok()) record.saved = true;
      }
      // The connection is reported active only after the input is completed; if either call fails,
      // credential_reported is not set here. An unsaved login is reported active first and then
      // disconnected.
      if (completeInput(record, "completed").ok() && reportConnection(record, "active").ok()) {
        record.credential_reported = true;
        record.web_result->Saved = record.saved;
        if (!record.saved) (void)reportConnection(record, "disconnected");
      }
    } else {
      record.web_result->Saved = record.connection.Saved;
    }
  }
  // Comes after putCredential, which still needs the bytes, and before finishExecution, which does
  // not.
  credential.wipe();

  return finishExecution(record);
}

}  // namespace aq::credentials
