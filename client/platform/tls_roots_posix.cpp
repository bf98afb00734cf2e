/*
 * Fills the store from OpenSSL's default certificate locations and turns failure into an Error.
 */
#include "client/platform/tls_roots.h"

namespace aq::platform {

Status addSystemTlsRoots(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) return Error::plain("load system certificate roots failed");
  return Status::success();
}

}  // namespace aq::platform
