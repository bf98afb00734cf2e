#include "client/base/crypto.h"

// SHA256_Init and its kin are the one way to a digest that does not first
// load the algorithm provider (milliseconds at the start of every one-shot
// command that needs no TLS); they stay in OpenSSL 3 as deprecated API.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "client/base/encoding.h"

namespace aq {
namespace {

// These only fail when OpenSSL itself is broken (no SHA-256 provider), which
// no caller could recover from.
[[noreturn]] void cryptoBroken(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);
  Sha256Digest out{};
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(out.data(), &ctx) != 1) {
    cryptoBroken("SHA-256");
  }
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256(bytes)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    cryptoBroken("SHA-256");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) cryptoBroken("SHA-256");
}

std::string Sha256Stream::finishHex() {
  Sha256Digest out{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    cryptoBroken("SHA-256");
  }
  return hexEncode(out);
}

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  size_t len = 0;
  // A non-null key pointer even for an empty key: EVP_Q_mac treats null as "no key".
  static const char kEmpty = 0;
  const char* keyData = key.empty() ? &kEmpty : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keyData, key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), out.size(),
                &len) == nullptr ||
      len != out.size()) {
    cryptoBroken("HMAC-SHA256");
  }
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Error::plain("secure random generator failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

void secureZero(std::string& s) {
  // Growing into the existing capacity never reallocates, so every byte the
  // secret may have touched in this buffer is wiped.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void secureZero(void* data, size_t n) {
  if (data != nullptr && n > 0) OPENSSL_cleanse(data, n);
}

}  // namespace aq
