/*
 * Checks the form and the key pair, decodes the three texts, derives the cipher and then opens the
 * ciphertext. The form's context enters twice, as HKDF info and as additional data, so a form that
 * differs from the sealed one fails at the tag. Failures at these steps are folded into one error
 * that does not say which step refused.
 */
#include "packages/authorization-protocol/envelope.h"

#include <openssl/crypto.h>

#include <array>
#include <optional>
#include <string>

#include "client/base/encoding.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::authorization {
namespace {

Error invalid() { return Error::fixed(errInvalidProtocol); }

}  // namespace

Result<AesGcm> secureAEAD(std::span<const std::uint8_t> sharedSecret, std::string_view context) {
  static const std::string kSalt(32, '\0');
  std::array<std::uint8_t, 32> key{};
  std::optional<AesGcm> cipher;
  if (hkdfSha256(sharedSecret, kSalt, context, key)) cipher = AesGcm::make(key);
  // Runs before cipher is looked at, so the key is wiped on the failure path too. A plain memset
  // of a buffer about to die may be optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  if (!cipher) return invalid();
  return std::move(*cipher);
}

Result<SecretBytes> Open(std::string_view privateKey, std::string_view peerPublicKey, std::string_view nonce,
                         std::string_view ciphertext, const SecureForm& form) {
  if (!form.Valid()) return invalid();
  std::optional<std::string> ownPublic = x25519PublicKey(privateKey);
  // The comparison is on base64 text, so form.PublicKey must be spelled exactly as base64Encode
  // writes it.
  if (!ownPublic || base64Encode(*ownPublic) != form.PublicKey) return invalid();

  std::optional<std::string> peer = base64Decode(peerPublicKey);
  std::optional<std::string> iv = base64Decode(nonce);
  std::optional<std::string> sealed = base64Decode(ciphertext);
  if (!peer || !iv || !sealed || iv->size() != kEnvelopeNonceSize || sealed->size() <= kGcmTagSize ||
      sealed->size() > kEnvelopeMaxPlaintext + kGcmTagSize || peer->size() != kX25519KeySize) {
    return invalid();
  }

  // The secret buffer wipes itself on every return below.
  std::optional<SecretBytes> shared = x25519(privateKey, *peer);
  if (!shared) return invalid();
  std::string context = form.Context();
  Result<AesGcm> cipher = secureAEAD({shared->data(), shared->size()}, context);
  shared->wipe();
  if (!cipher.ok()) return invalid();
  std::optional<SecretBytes> plain = cipher->open(*iv, *sealed, context);
  if (!plain) return invalid();
  return std::move(*plain);
}

}  // namespace aq::authorization
