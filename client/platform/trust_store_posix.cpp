/*
 * Answers no: trusted certificates here come from a bundle file.
 */
#include "client/platform/trust_store.h"

namespace aq::platform {

bool systemHasCertificateStore() { return false; }

}  // namespace aq::platform
