#include "client/platform/tls_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include "client/platform/env.h"

namespace aq::platform {

Status addSystemTlsRoots(X509_STORE* store) {
  bool any = false;
  // Read wide and handed on as UTF-8, which OpenSSL opens files by: the C
  // library's narrow environment is in the ANSI code page.
  if (const std::string file = getEnvOr("SSL_CERT_FILE"); !file.empty()) {
    any = X509_STORE_load_file(store, file.c_str()) == 1;
  }
  HCERTSTORE sys = ::CertOpenSystemStoreW(0, L"ROOT");
  if (sys != nullptr) {
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(sys, nullptr); c != nullptr;
         c = ::CertEnumCertificatesInStore(sys, c)) {
      const unsigned char* der = c->pbCertEncoded;
      X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
      if (x == nullptr) continue;
      // A certificate already present is not a failure.
      if (X509_STORE_add_cert(store, x) == 1) any = true;
      X509_free(x);
    }
    ::CertCloseStore(sys, 0);
  }
  if (!any) return Error::plain("load system certificate roots failed");
  return Status::success();
}

}  // namespace aq::platform
