// The maintenance pass: journal sweeps, key scrubs and connection clean-up.
#include "client/credentials/protected_engine.h"

namespace aq::credentials {

// Not swept yet.
void credentialService::maintain(const std::shared_ptr<CancelToken>&) {}
void credentialService::sweep(const std::shared_ptr<CancelToken>&) {}
void credentialService::scrubExpiredJournalKey(const std::string&) {}
Status credentialService::scrubJournalKeyLocked(const std::string&, bool) { return Status(); }

}  // namespace aq::credentials
