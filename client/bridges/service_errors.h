// The Codex bridge's service failures: the mark of a run that failed before
// Codex was launched, how service failures reach the bridge's exit policy,
// and which refusals deny the bridge a conversation.
#pragma once

#include "client/base/error.h"
#include "client/core/fixed_errors.h"

namespace aq::bridges {

// The fixed errors of the bridge's service failures, compared by identity:
//   kErrBridgeServiceUnavailable "Codex bridge service unavailable; durable state retained"
//   kErrCodexModelNotReady       "Codex model is not ready; check login, model and network ..."
//   kErrCodexDeadline            "Codex business execution exceeded its deadline"
// (client/core/fixed_errors.h).

// "Codex bridge preparation failed before model execution"
extern const ErrorIdentity kErrCodexPreflight;
// "Codex bridge could not persist local inbox; state retained": made afresh
// for each failure and wrapping nothing, so it is no fixed error.
inline constexpr const char* kCodexPersistFailureText =
    "Codex bridge could not persist local inbox; state retained";

// A failure before Codex was launched. Its text is always kErrCodexPreflight's;
// identity and kind tests see through it to cause.
Error codexPreflightError(const Error& cause);
// True when err is (or wraps) a failure before launch.
bool isCodexPreflightError(const Error& err);
// The cause inside the first failure before launch in err's chain, or err
// itself when there is none.
Error codexPreflightCause(const Error& err);

// What the bridge makes of a service failure: coded and service (API) errors
// stay as they are, a file-system failure becomes the fresh persistence error,
// every other failure kErrBridgeServiceUnavailable.
Status codexServiceError(const Status& status);
Error codexServiceError(const Error& err);

// True when the service refused the bridge the conversation: an API error
// with status 403 or 404, or with the code "automation_paused".
bool codexDenied(const Status& status);
bool codexDenied(const Error& err);

}  // namespace aq::bridges
