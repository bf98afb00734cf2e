// The certificate authorities the system trusts, loaded into an OpenSSL store.
#pragma once

#include <openssl/x509.h>

#include "client/base/error.h"

namespace aq::platform {

// Adds the platform's trusted roots to `store`. On Linux these are OpenSSL's
// default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR; on Windows the
// ROOT system store, plus SSL_CERT_FILE when it is set.
Status addSystemTlsRoots(X509_STORE* store);

}  // namespace aq::platform
