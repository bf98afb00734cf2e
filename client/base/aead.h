// AES-256-GCM with the standard 12-byte nonce and 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// The ciphertext followed by the tag.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view plaintext);
// The plaintext of ciphertext-and-tag; a failed tag is an error. The caller
// owns (and wipes) what comes back.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view sealed);

}  // namespace aq
