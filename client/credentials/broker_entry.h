// The credential broker as the Windows service runs it: served until ctx
// ends, with `ready` called once it listens and serves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/base/cancel.h"
#include "client/base/error.h"
#include "client/core/api_client.h"

namespace aq::credentials {

// "credential broker is not available in this build"
extern const ErrorIdentity kErrCredentialBrokerNotInBuild;

// This build carries no broker yet: it answers kErrCredentialBrokerNotInBuild
// at once, without calling ready, so a service that runs it ends during its
// start with exit code 1.
Status runCredentialBroker(const Client& client, const std::string& profileDirectory, const std::string& listen,
                           const std::string& tokenFile, const std::shared_ptr<CancelToken>& ctx,
                           const std::function<void()>& ready);

}  // namespace aq::credentials
