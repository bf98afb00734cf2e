/*
 * Sorts the errors of the Codex bridge: wraps and unwraps preflight failures, reduces others to
 * fixed texts, and picks out refusals by the service.
 */
#include "client/bridges/service_errors.h"

namespace aq::bridges {

const ErrorIdentity kErrCodexPreflight{"Codex bridge preparation failed before model execution"};

Error codexPreflightError(const Error& cause) { return Error::fixed(kErrCodexPreflight, cause); }

bool isCodexPreflightError(const Error& err) { return err.is(kErrCodexPreflight); }

// Returns what the first preflight wrapper in the chain holds, or err itself when there is no
// wrapper or it has no cause.
Error codexPreflightCause(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->identity() == &kErrCodexPreflight) return e->cause() ? *e->cause() : err;
  }
  return err;
}

Error codexServiceError(const Error& err) {
  // The order decides: coded errors pass unchanged before the system check can replace them.
  if (err.find(Error::Kind::Coded) != nullptr) return err;
  // The platform layer reports every failed file operation as a system error
  // naming its path.
  if (err.find(Error::Kind::System) != nullptr) return Error::plain(kCodexPersistFailureText);
  if (err.find(Error::Kind::Api) != nullptr) return err;
  return Error::fixed(kErrBridgeServiceUnavailable);
}

Status codexServiceError(const Status& status) {
  if (status.ok()) return status;
  return codexServiceError(status.error());
}

// The code automation_paused counts as a refusal under any HTTP status.
bool codexDenied(const Error& err) {
  const Error* api = err.find(Error::Kind::Api);
  if (api == nullptr) return false;
  return api->apiStatus() == 403 || api->apiStatus() == 404 || api->apiCode() == "automation_paused";
}

bool codexDenied(const Status& status) { return !status.ok() && codexDenied(status.error()); }

}  // namespace aq::bridges
