/*
 * Seals and opens short messages with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * share start(), which checks the sizes and returns a context with key, nonce and associated data
 * already loaded; the caller then passes the data through and writes or checks the tag. Every
 * failure gives the same fixed error, so a caller cannot tell a bad size from a failed tag.
 */
#include "client/base/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "client/base/crypto.h"

namespace aq {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const ErrorIdentity kAeadFailed{"authenticated encryption failed"};

Error failed() { return Error::fixed(kAeadFailed); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EVP takes lengths as int. Stopping at half of INT_MAX makes the casts below exact and leaves
// room to add the tag.
bool fits(std::string_view s) { return s.size() <= static_cast<std::size_t>(INT_MAX / 2); }

Result<CipherContext> start(std::string_view key, std::string_view nonce, std::string_view aad, bool encrypt) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes || !fits(aad)) return failed();
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return failed();
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the nonce is read at the length set by then.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypt ? 1 : 0) != 1) {
    return failed();
  }
  int n = 0;
  // A null output pointer marks the input as associated data: authenticated but not encrypted. It
  // has to go in before any of the message.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return failed();
  }
  return ctx;
}

}  // namespace

Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view plaintext) {
  if (!fits(plaintext)) return failed();
  AQ_ASSIGN(CipherContext ctx, start(key, nonce, aad, true));
  std::string out(plaintext.size() + kAesGcmTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  // GCM output is as long as its input, so the tag goes right behind it: 5 bytes of plaintext give
  // 21 bytes with the tag at offset 5. The tag exists only once the final call has run.
  if (EVP_CipherUpdate(ctx.get(), o, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagBytes, o + plaintext.size()) != 1) {
    return failed();
  }
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view sealed) {
  // Anything shorter than a tag is refused here, or the subtraction below would wrap. Exactly 16
  // bytes is valid and stands for an empty plaintext.
  if (sealed.size() < kAesGcmTagBytes || !fits(sealed)) return failed();
  AQ_ASSIGN(CipherContext ctx, start(key, nonce, aad, false));
  const std::size_t length = sealed.size() - kAesGcmTagBytes;
  std::string out(length, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  std::string tag(sealed.substr(length));
  // The update already writes plaintext to out, but only the final call compares the tag, so the
  // tag must be set before it and out may not be used until it succeeds.
  bool ok = EVP_CipherUpdate(ctx.get(), o, &n, bytes(sealed), static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagBytes, tag.data()) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), o + n, &tail) == 1;
  if (!ok) {
    // Unauthenticated bytes never leave, not even in freed memory.
    secureZero(out);
    return failed();
  }
  return out;
}

}  // namespace aq
