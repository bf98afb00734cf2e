/*
 * Runs the credential broker by passing everything on to serveCredentialBrokerReady, which takes
 * the cancel token first, and returns that call's status unchanged.
 */
#include "client/credentials/broker_entry.h"

#include "client/credentials/credential_broker.h"

namespace aq::credentials {

Status runCredentialBroker(const Client& client, const std::string& profileDirectory, const std::string& listen,
                           const std::string& tokenFile, const std::shared_ptr<CancelToken>& ctx,
                           const std::function<void()>& ready) {
  return serveCredentialBrokerReady(ctx, client, profileDirectory, listen, tokenFile, ready);
}

}  // namespace aq::credentials
