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

// The broker of the profile directory; a refusal to start is
// errSecureInputUnavailable and `ready` is then never called, so a service
// that runs it ends during its start with exit code 1.
Status runCredentialBroker(const Client& client, const std::string& profileDirectory, const std::string& listen,
                           const std::string& tokenFile, const std::shared_ptr<CancelToken>& ctx,
                           const std::function<void()>& ready);

}  // namespace aq::credentials
