// Recurring mail work the owner approved on the service.
#include "client/credentials/protected_engine.h"

namespace aq::credentials {

// No mail jobs yet.
void credentialService::tickMail(const std::shared_ptr<CancelToken>&) {}

}  // namespace aq::credentials
