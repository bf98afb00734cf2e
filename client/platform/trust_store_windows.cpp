/*
 * Answers yes: Windows keeps trusted certificates in its own store.
 */
#include "client/platform/trust_store.h"

namespace aq::platform {

bool systemHasCertificateStore() { return true; }

}  // namespace aq::platform
