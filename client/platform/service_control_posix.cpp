#include "client/platform/service_control.h"

namespace aq::platform {

// systemd and launchd run the broker itself; only Windows has a service
// manager that the process must attach to.
Result<bool> runningAsService(const std::string&) { return Error::fixed(kErrServicesUnavailable); }

Status runServiceDispatcher(const std::string&, ServiceHandler) { return Error::fixed(kErrServicesUnavailable); }

}  // namespace aq::platform
