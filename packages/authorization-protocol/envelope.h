// Opening the credential a human typed into a secure form: X25519 with the
// sender's ephemeral key, HKDF-SHA256 with the form's context as info, and
// AES-256-GCM with that same context as additional data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "client/base/error.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/crypto.h"
#include "packages/authorization-protocol/records.h"

namespace aq::authorization {

// Plaintext bounds of an envelope: 1..16384 bytes, so 17..16400 sealed bytes.
inline constexpr std::size_t kEnvelopeMaxPlaintext = 16384;
inline constexpr std::size_t kEnvelopeNonceSize = 12;

// The AES-256-GCM cipher for a shared secret and a context: HKDF-SHA256 with
// a salt of 32 zero bytes, the secret as input key and the context as info.
// The derived key is wiped before this returns; the cipher keeps only its
// key schedule. errInvalidProtocol when the cipher cannot be made.
Result<AesGcm> secureAEAD(std::span<const std::uint8_t> sharedSecret, std::string_view context);

// The plaintext of an envelope sealed to the form's key: the form must be
// Valid, the private key must be the 32-byte X25519 key whose public half is
// the form's public_key, the three texts standard base64 with padding (a
// 32-byte peer key, a 12-byte nonce, 17..16400 sealed bytes), and the tag
// must authenticate the ciphertext under the form's Context. Any failure is
// errInvalidProtocol. The shared secret and derived key are wiped whatever
// the outcome; the private key is the caller's to wipe. Expiry and signature
// are the caller's to check.
Result<SecretBytes> Open(std::string_view privateKey, std::string_view peerPublicKey, std::string_view nonce,
                         std::string_view ciphertext, const SecureForm& form);

}  // namespace aq::authorization
