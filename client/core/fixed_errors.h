// The program's fixed error values; callers test them by identity.
#pragma once

#include "client/base/error.h"

namespace aq {

extern const ErrorIdentity kErrSecureInputUnavailable;
extern const ErrorIdentity kErrCodexDeadline;
extern const ErrorIdentity kErrBridgeServiceUnavailable;
extern const ErrorIdentity kErrCodexModelNotReady;
extern const ErrorIdentity kErrReauthRequired;
extern const ErrorIdentity kErrWebsiteAuthRejected;
extern const ErrorIdentity kErrWebsiteLoginUnknown;
extern const ErrorIdentity kErrSupervisedCleanupUnconfirmed;

}  // namespace aq
