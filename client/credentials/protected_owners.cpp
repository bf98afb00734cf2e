// Resolving a request to the service of its owner.
#include "client/core/fixed_errors.h"
#include "client/credentials/protected_engine.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::credentials {

bool supportsProvider(const credentialHostConfig& config, const std::string& name) {
  return !config.multiUser() && name == provider(config);
}

// Only the single-user host is served so far.
Result<credentialService*> credentialService::ownerService(const std::string& ownerID,
                                                           const std::string& conversationID,
                                                           const std::string& name, bool checked) {
  const Error unavailable = Error::fixed(kErrSecureInputUnavailable);
  if (name != "imap" && name != "plumora-web") return unavailable;
  if (checked && !supportsProvider(config, name)) return unavailable;
  if (config.multiUser()) return unavailable;
  if (!ownerID.empty() && ownerID != config.owner_id) return unavailable;
  if (!conversationID.empty() && conversationID != config.conversation_id) return unavailable;
  return this;
}

Result<credentialService*> credentialService::forProvider(const std::string& ownerID,
                                                          const std::string& conversationID,
                                                          const std::string& name) {
  std::string chosen = name.empty() ? provider(config) : name;
  return ownerService(ownerID, conversationID, chosen, true);
}

}  // namespace aq::credentials
