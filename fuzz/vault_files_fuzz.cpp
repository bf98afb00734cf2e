// The operator-written and vault files of the credential host, decoded from
// any bytes: "credential-host.json" and a slot file never crash their
// readers, and a file that passes keeps its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/core/fixed_errors.h"
#include "client/credentials/credential_host.h"
#include "client/credentials/secure_vault.h"
#include "packages/authorization-protocol/authorization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto host = aq::credentials::parseCredentialHost(text);
  if (host.ok()) {
    if (!aq::authorization::IDPattern.match(host->config.host_id) || host->config.key_version < 1 ||
        !aq::authorization::DigestPattern.match(host->version)) {
      std::abort();
    }
  } else if (!host.error().is(aq::kErrSecureInputUnavailable)) {
    std::abort();
  }
  auto entry = aq::credentials::decodeVaultEntry(text, "slot");
  if (entry.ok() && (entry->nonce.size() != 12 || entry->sealed.size() < 17 || entry->sealed.size() > 16400)) {
    std::abort();
  }
  return 0;
}
