/*
 * Makes Ed25519 key pairs, signs and verifies through OpenSSL's EVP interface. OpenSSL handles the
 * 32-byte seed and the public key separately, so generation joins them into the 64-byte form and
 * signing splits them again. rawPublic() serves both: it supplies the second half of a new key and
 * recomputes that half when signing.
 */
#include "client/base/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace aq {
namespace {

const ErrorIdentity kEd25519Failed{"signature failed"};

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// n goes in as the room available and comes back as the length written, so both the result and the
// length are checked.
Result<std::string> rawPublic(EVP_PKEY* key) {
  std::string pub(kEd25519PublicKeyBytes, '\0');
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 ||
      n != kEd25519PublicKeyBytes) {
    return Error::fixed(kEd25519Failed);
  }
  return pub;
}

}  // namespace

Result<std::string> ed25519Generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Error::fixed(kEd25519Failed);
  }
  PKey key(raw, &EVP_PKEY_free);
  std::string out(kEd25519PrivateKeyBytes, '\0');
  // Only the first half of out is offered: OpenSSL's raw private key is the 32-byte seed, and the
  // public key fills the rest below.
  std::size_t n = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32) {
    // The seed may already be in the buffer, so each failure from here on wipes it before
    // returning.
    OPENSSL_cleanse(out.data(), out.size());
    return Error::fixed(kEd25519Failed);
  }
  auto pub = rawPublic(key.get());
  if (!pub.ok()) {
    OPENSSL_cleanse(out.data(), out.size());
    return pub.error();
  }
  out.replace(32, 32, *pub);
  return out;
}

Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != kEd25519PrivateKeyBytes) return Error::fixed(kEd25519Failed);
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey), 32), &EVP_PKEY_free);
  if (!key) return Error::fixed(kEd25519Failed);
  AQ_ASSIGN(std::string pub, rawPublic(key.get()));
  // The key was built from the seed alone, so pub is what the seed really gives. Signing under a
  // different public half could expose the private key, hence the refusal.
  if (pub != privateKey.substr(32)) return Error::fixed(kEd25519Failed);
  MdContext md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(kEd25519SignatureBytes, '\0');
  std::size_t n = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing, and the message must be
  // passed in a single call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(message), message.size()) !=
          1 ||
      n != kEd25519SignatureBytes) {
    return Error::fixed(kEd25519Failed);
  }
  return sig;
}

// Wrong sizes, an unusable key and a signature that does not match all give false; the caller is
// not told which.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()),
           &EVP_PKEY_free);
  MdContext md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The chain stops at a null key or context before either is used. Comparing with 1 matters
  // because OpenSSL can report errors as negative values, which would otherwise count as true.
  return key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace aq
