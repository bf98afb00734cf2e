/*
 * Gives the shared error identities their single definition and message text. The header must stay
 * included: a const at namespace scope has internal linkage unless an extern declaration comes
 * first, and without it other files could not link to these objects.
 */
#include "client/core/fixed_errors.h"

namespace aq {

const ErrorIdentity kErrSecureInputUnavailable{
    "secure input unavailable; inspect host policy or request state (no input or adapter output "
    "is returned)"};
const ErrorIdentity kErrCodexDeadline{"Codex business execution exceeded its deadline"};
const ErrorIdentity kErrBridgeServiceUnavailable{
    "Codex bridge service unavailable; durable state retained"};
const ErrorIdentity kErrCodexModelNotReady{
    "Codex model is not ready; check login, model and network before starting the bridge"};
const ErrorIdentity kErrReauthRequired{"reauth_required"};
const ErrorIdentity kErrWebsiteAuthRejected{"website authentication rejected"};
const ErrorIdentity kErrWebsiteLoginUnknown{"website login result unknown"};
const ErrorIdentity kErrSupervisedCleanupUnconfirmed{
    "supervised worker cleanup could not be confirmed; inspect old workers before resuming"};

}  // namespace aq
