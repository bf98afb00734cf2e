// Ed25519 signatures from OpenSSL. Private keys are in the common 64-byte
// form: the 32-byte seed followed by the 32-byte public key.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq {

inline constexpr std::size_t kEd25519PrivateKeyBytes = 64;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// A fresh key pair from the system's secure generator, as 64 bytes; the
// caller wipes them.
Result<std::string> ed25519Generate();

// The 64-byte signature of message. The public half of privateKey must be
// the one its seed gives, so a file whose halves disagree signs nothing.
Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message);

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace aq
