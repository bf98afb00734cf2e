/*
 * Wraps OpenSSL's key agreement, signatures, MAC, key derivation and AES-GCM, reporting failure as
 * an empty optional, false or an Error. The one-shot functions build their keys and contexts, use
 * them and free them before returning. AesGcm instead keeps one context: make sets the key, and
 * seal and open each restart it through start with a new nonce. Both change that context although
 * they are const, so two threads must not use one AesGcm object at the same time.
 */
#include "packages/authorization-protocol/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <climits>
#include <memory>

namespace aq::authorization {
namespace {

// These deleters tie OpenSSL handles to unique_ptr, so functions that hold them can return early
// at any check without leaking.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Wipes a fixed buffer when the scope ends, however it ends.
class WipeOnExit {
 public:
  WipeOnExit(void* p, std::size_t n) : p_(p), n_(n) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { OPENSSL_cleanse(p_, n_); }

 private:
  void* p_;
  std::size_t n_;
};

// Gives a null Pkey when OpenSSL rejects the key, so callers test the result before use.
Pkey rawPrivate(int type, std::string_view key) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(key), key.size()));
}

Pkey rawPublic(int type, std::string_view key) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, bytes(key), key.size()));
}

// X25519 and Ed25519 public keys are both 32 bytes, so one size serves both. A null key is
// accepted and gives nothing, which lets callers pass the result of a failed import straight in.
std::optional<std::string> publicOf(const Pkey& key) {
  if (!key) return std::nullopt;
  std::string out(32, '\0');
  // OpenSSL reads len as the room available and overwrites it with the bytes written, hence the
  // comparison afterwards. The same pattern recurs below.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// An Ed25519 private key from its seed, or from seed and public key when the
// public half is the seed's own.
Pkey ed25519Private(std::string_view privateKey) {
  if (privateKey.size() != kEd25519SeedSize && privateKey.size() != 2 * kEd25519SeedSize) return nullptr;
  Pkey key = rawPrivate(EVP_PKEY_ED25519, privateKey.substr(0, kEd25519SeedSize));
  if (key && privateKey.size() == 2 * kEd25519SeedSize) {
    std::optional<std::string> pub = publicOf(key);
    // OpenSSL is given the seed alone; the second half is only compared with the public key
    // derived from it, and a mismatch yields no key.
    if (!pub || *pub != privateKey.substr(kEd25519SeedSize)) return nullptr;
  }
  return key;
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test, assigning an object to itself would wipe the very secret it should keep.
  // Otherwise the old bytes are wiped first, since the vector's move would free them without
  // clearing.
  if (this != &other) {
    wipe();
    b_ = std::move(other.b_);
  }
  return *this;
}

void SecretBytes::wipe() {
  // The bytes must be zeroed before clear(), which sets the size to 0. OPENSSL_cleanse is used
  // because a compiler may drop an ordinary memset on memory about to be freed.
  if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
  b_.clear();
  b_.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// X25519

std::optional<std::string> x25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != kX25519KeySize) return std::nullopt;
  return publicOf(rawPrivate(EVP_PKEY_X25519, privateKey));
}

Result<std::pair<SecretBytes, std::string>> x25519GenerateKey() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  SecretBytes priv(kX25519KeySize);
  std::size_t len = priv.size();
  std::optional<std::string> pub = publicOf(key);
  // The key is tested before key.get() is used, and len must come back as 32. On failure priv
  // wipes itself as it goes out of scope.
  if (!key || !pub || EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &len) != 1 || len != priv.size()) {
    return Error::plain("X25519 key generation failed");
  }
  return std::pair<SecretBytes, std::string>(std::move(priv), std::move(*pub));
}

bool sharedSecretUsable(std::span<const std::uint8_t> secret) {
  unsigned char any = 0;
  // ORs all bytes together rather than stopping at the first nonzero one, so the time taken does
  // not depend on the secret's contents. An empty span counts as unusable.
  for (std::uint8_t b : secret) any |= b;
  return any != 0;
}

std::optional<SecretBytes> x25519(std::string_view privateKey, std::string_view peerPublicKey) {
  if (privateKey.size() != kX25519KeySize || peerPublicKey.size() != kX25519KeySize) return std::nullopt;
  Pkey self = rawPrivate(EVP_PKEY_X25519, privateKey);
  Pkey peer = rawPublic(EVP_PKEY_X25519, peerPublicKey);
  if (!self || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
  SecretBytes secret(kX25519KeySize);
  std::size_t len = secret.size();
  // The order is fixed: init, then the peer, then derive. If a step fails, the secret's destructor
  // wipes whatever was written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    return std::nullopt;
  }
  // OpenSSL refuses the zero secret itself today; this check keeps that
  // promise whatever the library underneath does.
  if (!sharedSecretUsable({secret.data(), secret.size()})) return std::nullopt;
  return secret;
}

// ---------------------------------------------------------------------------
// Ed25519

std::optional<std::string> ed25519PublicKey(std::string_view privateKey) {
  return publicOf(ed25519Private(privateKey));
}

std::optional<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
  Pkey key = ed25519Private(privateKey);
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest arguments stay null because Ed25519 does its own hashing. It also needs the whole
  // message in one call, so there is no update step.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::nullopt;
  }
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != sig.size()) {
    return std::nullopt;
  }
  return sig;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != kEd25519SignatureSize) return false;
  Pkey key = rawPublic(EVP_PKEY_ED25519, publicKey);
  MdCtx ctx(EVP_MD_CTX_new());
  // Comparing with 1 matters: OpenSSL can return a negative value for an error, which would count
  // as true in a plain test.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

// ---------------------------------------------------------------------------
// HMAC-SHA256 and HKDF-SHA256

bool hmacSha256(std::string_view key, std::string_view message, std::span<std::uint8_t, kSha256Size> out) {
  std::size_t len = 0;
  // EVP_Q_mac refuses a null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const unsigned char* k = key.empty() ? &kNoKey : bytes(key);
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), bytes(message), message.size(),
                out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    // A caller that overlooks the false result finds zeros here, not a partial MAC.
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

bool hkdfSha256(std::span<const std::uint8_t> inputKey, std::string_view salt, std::string_view info,
                std::span<std::uint8_t> out) {
  // HKDF numbers its 32-byte blocks with a single byte, so the output ends at 255 * 32 = 8160
  // bytes. A refused size leaves out untouched.
  if (out.empty() || out.size() > 255 * kSha256Size) return false;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this handle can go now; freeing null
  // is harmless.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  // OpenSSL takes the parameters as non-const pointers but only reads them;
  // an empty one still needs a valid address.
  static unsigned char kEmpty = 0;
  auto ptr = [](const void* p, std::size_t n) {
    return n == 0 ? &kEmpty : const_cast<unsigned char*>(static_cast<const unsigned char*>(p));
  };
  // A writable array, because the parameter constructor takes a non-const char pointer. The length
  // 0 passed with it tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(inputKey.data(), inputKey.size()),
                                        inputKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt.data(), salt.size()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info.data(), info.size()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  // Freeing the context wipes its copy of the input key.
  EVP_KDF_CTX_free(ctx);
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

// ---------------------------------------------------------------------------
// AES-GCM

std::optional<AesGcm> AesGcm::make(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return std::nullopt;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Only the key is set here; the nonce stays null because start supplies one for each message.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 1) != 1) return std::nullopt;
  // release() hands the context to the AesGcm object, whose destructor frees it from then on.
  return AesGcm(ctx.release());
}

AesGcm& AesGcm::operator=(AesGcm&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = other.ctx_;
    // Clearing the source leaves one owner; otherwise both destructors would free the same
    // context.
    other.ctx_ = nullptr;
  }
  return *this;
}

// Freeing the context wipes the key schedule.
AesGcm::~AesGcm() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

namespace {

// Sets the nonce (and direction) on a context that already holds its key.
bool start(EVP_CIPHER_CTX* ctx, std::string_view nonce, std::string_view aad, int enc) {
  if (ctx == nullptr || nonce.empty() || nonce.size() > kGcmMaxNonce || aad.size() > INT_MAX) return false;
  // The nonce length must be set before the nonce, since the init call reads that many bytes. Its
  // null cipher and key arguments keep those set by make. Nonces are not remembered here, so the
  // caller must never seal twice with the same one under one key.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce), enc) != 1) {
    return false;
  }
  int len = 0;
  // A null output pointer marks the input as additional data: authenticated, but not encrypted.
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1;
}

}  // namespace

std::optional<std::string> AesGcm::seal(std::string_view nonce, std::string_view plaintext,
                                        std::string_view aad) const {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // OpenSSL takes lengths as int, so the limit leaves room for the tag and the whole output still
  // fits in one.
  if (plaintext.size() > INT_MAX - kGcmTagSize || !start(ctx, nonce, aad, 1)) return std::nullopt;
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The tag exists only after the final call, so it is fetched last and written right behind the
  // ciphertext. A 12-byte plaintext gives 28 bytes, with the tag at offset 12.
  if ((!plaintext.empty() &&
       EVP_CipherUpdate(ctx, o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) ||
      EVP_CipherFinal_ex(ctx, o + len, &fin) != 1 || static_cast<std::size_t>(len + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, o + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> AesGcm::open(std::string_view nonce, std::string_view sealed,
                                        std::string_view aad) const {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (sealed.size() < kGcmTagSize || sealed.size() > INT_MAX || !start(ctx, nonce, aad, 0)) return std::nullopt;
  // Exactly 16 bytes of input is a tag over an empty plaintext: n is 0, and success returns an
  // empty SecretBytes, which differs from the nullopt of a failure.
  std::size_t n = sealed.size() - kGcmTagSize;
  // The tag is copied out because the control call takes a non-const pointer.
  std::array<unsigned char, kGcmTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  SecretBytes plain(n);
  int len = 0, fin = 0;
  // The final call checks the tag; until it passes, what was decrypted is
  // only held in the secret buffer, which is wiped when it is dropped.
  if ((n > 0 && EVP_CipherUpdate(ctx, plain.data(), &len, bytes(sealed), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx, plain.data() + len, &fin) != 1 || static_cast<std::size_t>(len + fin) != n) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace aq::authorization
