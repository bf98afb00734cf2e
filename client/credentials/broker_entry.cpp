#include "client/credentials/broker_entry.h"

namespace aq::credentials {

const ErrorIdentity kErrCredentialBrokerNotInBuild{"credential broker is not available in this build"};

Status runCredentialBroker(const Client&, const std::string&, const std::string&, const std::string&,
                           const std::shared_ptr<CancelToken>&, const std::function<void()>&) {
  return Error::fixed(kErrCredentialBrokerNotInBuild);
}

}  // namespace aq::credentials
