// The OpenSSL primitives the authorization library is built on, as thin
// wrappers that keep every secret they handle out of std::string and wipe it
// on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"

namespace aq::authorization {

// Secret bytes in one fixed allocation, overwritten with zeros when they go.
// Move-only, so no copy of the secret is ever made behind the owner's back.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  // A view for the moment of use; never keep it past the owner.
  std::string_view view() const {
    return {reinterpret_cast<const char*>(b_.data()), b_.size()};
  }
  // Zeros and releases the bytes.
  void wipe();

 private:
  std::vector<std::uint8_t> b_;
};

// ---------------------------------------------------------------------------
// X25519

inline constexpr std::size_t kX25519KeySize = 32;

// The public key of a 32-byte private key; nothing for any other length.
std::optional<std::string> x25519PublicKey(std::string_view privateKey);
// A fresh key pair (private key first), from the system's secure generator.
Result<std::pair<SecretBytes, std::string>> x25519GenerateKey();
// The shared secret of a private key and a peer's public key, both 32 bytes.
// Refused (nothing) when either length is wrong or the result is all zeros,
// which a low-order peer key gives: such a secret is known to anyone.
std::optional<SecretBytes> x25519(std::string_view privateKey, std::string_view peerPublicKey);
// False for a secret of all zeros (in constant time).
bool sharedSecretUsable(std::span<const std::uint8_t> secret);

// ---------------------------------------------------------------------------
// Ed25519

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// The private key is the 32-byte seed, or the 64-byte form of seed followed
// by its public key (which must then be the seed's own).
std::optional<std::string> ed25519PublicKey(std::string_view privateKey);
std::optional<std::string> ed25519Sign(std::string_view privateKey, std::string_view message);
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// ---------------------------------------------------------------------------
// HMAC-SHA256 and HKDF-SHA256

inline constexpr std::size_t kSha256Size = 32;

// Writes the 32-byte MAC to out.
bool hmacSha256(std::string_view key, std::string_view message,
                std::span<std::uint8_t, kSha256Size> out);
// RFC 5869 extract-and-expand into out (1 to 255*32 bytes).
bool hkdfSha256(std::span<const std::uint8_t> inputKey, std::string_view salt, std::string_view info,
                std::span<std::uint8_t> out);

// ---------------------------------------------------------------------------
// AES-GCM with a 16-byte tag

inline constexpr std::size_t kGcmTagSize = 16;
// OpenSSL's GCM takes nonces of at most 128 bytes.
inline constexpr std::size_t kGcmMaxNonce = 128;

// An AES-GCM cipher holding its own key schedule (the key it was made from
// can be wiped at once). Keys of 16, 24 or 32 bytes; nonces of 1 to 128
// bytes (12 is the standard length; longer ones are refused).
class AesGcm {
 public:
  static std::optional<AesGcm> make(std::span<const std::uint8_t> key);
  AesGcm(AesGcm&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  AesGcm& operator=(AesGcm&& other) noexcept;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;
  ~AesGcm();

  // Ciphertext followed by the tag.
  std::optional<std::string> seal(std::string_view nonce, std::string_view plaintext,
                                  std::string_view aad) const;
  // The plaintext of ciphertext-and-tag, or nothing when the tag does not
  // authenticate it (no byte of an unauthenticated plaintext is returned).
  std::optional<SecretBytes> open(std::string_view nonce, std::string_view sealed,
                                  std::string_view aad) const;

 private:
  explicit AesGcm(void* ctx) : ctx_(ctx) {}
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX with the key set, kept out of this header
};

}  // namespace aq::authorization
