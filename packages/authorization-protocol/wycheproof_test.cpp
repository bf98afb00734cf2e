// Every Wycheproof vector of the five primitives, through the wrappers the
// library itself uses. "acceptable" vectors are accepted, except that a zero
// X25519 shared secret must always be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "client/base/encoding.h"
#include "client/base/json.h"
#include "packages/authorization-protocol/crypto.h"

namespace aq::authorization {
namespace {

// Holds references into the parsed document, so it is valid only during the callback it is passed
// to. The group carries what its tests share, such as the Ed25519 public key.
struct Vector {
  const json::Value& group;
  const json::Value& test;
  std::string field(std::string_view key) const {
    const json::Value* v = test.find(key);
    // An absent member reads as empty bytes, so a misspelt key looks like an empty input. A
    // present one must be hex, as the decoded result is dereferenced.
    return v ? *hexDecode(v->asString()) : std::string();
  }
  std::string result() const { return test.find("result")->asString(); }
  bool hasFlag(std::string_view flag) const {
    for (const json::Value& f : test.find("flags")->items()) {
      if (f.asString() == flag) return true;
    }
    return false;
  }
  std::string name() const {
    return "tcId " + test.find("tcId")->text() + " (" + test.find("comment")->asString() + ")";
  }
};

// Calls check for every vector of the file; returns the number of vectors.
std::size_t forEachVector(const std::string& file, const std::function<void(const Vector&)>& check) {
  std::ifstream in(std::string(AQ_AUTHORIZATION_TESTDATA) + "/wycheproof/" + file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Result<json::Value> doc = json::parse(text);
  EXPECT_TRUE(doc.ok()) << file;
  // A file that cannot be opened leaves the text empty, which is not JSON. The 0 returned then
  // fails the caller's count as well.
  if (!doc.ok()) return 0;
  std::size_t n = 0;
  for (const json::Value& group : doc->find("testGroups")->items()) {
    for (const json::Value& test : group.find("tests")->items()) {
      // An ASSERT that fails in check leaves only that callback, so the remaining vectors still
      // run and are counted.
      check(Vector{group, test});
      ++n;
    }
  }
  // A missing or non-integer total becomes -1, which no count can equal. Callers also compare with
  // a fixed number, which catches a file replaced by a shorter but consistent one.
  EXPECT_EQ(static_cast<int64_t>(n), doc->find("numberOfTests")->asInt64().value_or(-1)) << file;
  return n;
}

// Only a view: the string must outlive it, which is why callers keep ikm and key in named
// variables.
std::span<const std::uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Wycheproof, X25519) {
  std::size_t zero = 0;
  std::size_t n = forEachVector("x25519_test.json", [&](const Vector& v) {
    ASSERT_NE(v.result(), "invalid") << v.name();  // none in this file; the policy below would need one
    std::optional<SecretBytes> shared = x25519(v.field("private"), v.field("public"));
    if (v.hasFlag("ZeroSharedSecret")) {
      ++zero;
      EXPECT_FALSE(shared.has_value()) << v.name();
      return;
    }
    ASSERT_TRUE(shared.has_value()) << v.name();
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(hexEncode(shared->view()), hexEncode(v.field("shared"))) << v.name();
  });
  EXPECT_EQ(n, 518u);
  // Proves that the refusal branch really ran. The other 518 - 31 = 487 vectors had their secret
  // compared.
  EXPECT_EQ(zero, 31u);
}

TEST(Wycheproof, OurOwnZeroSecretCheck) {
  std::array<std::uint8_t, 32> secret{};
  EXPECT_FALSE(sharedSecretUsable(secret));
  // One set bit in the last byte, then one in the first, must each be enough, so a check that
  // skips either end fails.
  secret[31] = 1;
  EXPECT_TRUE(sharedSecretUsable(secret));
  secret[31] = 0;
  secret[0] = 0x80;
  EXPECT_TRUE(sharedSecretUsable(secret));
}

TEST(Wycheproof, Ed25519) {
  std::size_t n = forEachVector("ed25519_test.json", [](const Vector& v) {
    std::string pk = *hexDecode(v.group.find("publicKey")->find("pk")->asString());
    bool ok = ed25519Verify(pk, v.field("msg"), v.field("sig"));
    EXPECT_EQ(ok, v.result() == "valid") << v.name();
  });
  EXPECT_EQ(n, 151u);
}

TEST(Wycheproof, HkdfSha256) {
  std::size_t n = forEachVector("hkdf_sha256_test.json", [](const Vector& v) {
    std::size_t size = static_cast<std::size_t>(*v.test.find("size")->asInt64());
    std::string ikm = v.field("ikm");
    // The size of out is the length requested. HKDF with SHA-256 can produce at most 255 * 32 =
    // 8160 bytes.
    std::vector<std::uint8_t> out(size);
    bool ok = hkdfSha256(span(ikm), v.field("salt"), v.field("info"), out);
    if (v.result() == "invalid") {
      EXPECT_FALSE(ok) << v.name();
      return;
    }
    ASSERT_TRUE(ok) << v.name();
    EXPECT_EQ(hexEncode(out), hexEncode(v.field("okm"))) << v.name();
  });
  EXPECT_EQ(n, 86u);
}

TEST(Wycheproof, HmacSha256) {
  std::size_t n = forEachVector("hmac_sha256_test.json", [](const Vector& v) {
    std::array<std::uint8_t, kSha256Size> mac{};
    ASSERT_TRUE(hmacSha256(v.field("key"), v.field("msg"), mac)) << v.name();
    // Groups with a shorter tag compare its leading bytes.
    std::string tag = v.field("tag");
    // The size test comes first so that the comparison cannot run past the 32-byte mac. The cast
    // matters where char is signed: byte 0x80 would otherwise compare as -128 against 128.
    bool equal = tag.size() <= mac.size() && std::equal(tag.begin(), tag.end(), mac.begin(), [](char a, std::uint8_t b) {
                   return static_cast<std::uint8_t>(a) == b;
                 });
    EXPECT_EQ(equal, v.result() == "valid") << v.name();
  });
  EXPECT_EQ(n, 174u);
}

TEST(Wycheproof, AesGcm) {
  std::size_t tooLong = 0;
  std::size_t n = forEachVector("aes_gcm_test.json", [&](const Vector& v) {
    ASSERT_EQ(v.group.find("tagSize")->asInt64(), 128) << v.name();
    std::string key = v.field("key"), iv = v.field("iv"), aad = v.field("aad");
    // The wrapper takes and returns the ciphertext with its 16-byte tag appended, while the file
    // lists them apart.
    std::string sealed = v.field("ct") + v.field("tag");
    std::optional<AesGcm> gcm = AesGcm::make(span(key));
    ASSERT_TRUE(gcm.has_value()) << v.name();
    std::optional<SecretBytes> plain = gcm->open(iv, sealed, aad);
    // Must come before the result is looked at: these vectors are marked valid, yet refusal is
    // expected.
    if (iv.size() > kGcmMaxNonce) {
      // Valid vectors beyond what OpenSSL's GCM takes: the wrapper says no
      // rather than computing something else.
      ++tooLong;
      EXPECT_FALSE(plain.has_value()) << v.name();
      EXPECT_FALSE(gcm->seal(iv, v.field("msg"), aad).has_value()) << v.name();
      return;
    }
    if (v.result() == "invalid") {
      EXPECT_FALSE(plain.has_value()) << v.name();
      return;
    }
    ASSERT_TRUE(plain.has_value()) << v.name();
    EXPECT_EQ(hexEncode(plain->view()), hexEncode(v.field("msg"))) << v.name();
    // GCM is deterministic for a given key, nonce, additional data and message, so sealing again
    // must reproduce the vector byte for byte.
    std::optional<std::string> again = gcm->seal(iv, v.field("msg"), aad);
    ASSERT_TRUE(again.has_value()) << v.name();
    EXPECT_EQ(hexEncode(*again), hexEncode(sealed)) << v.name();
  });
  EXPECT_EQ(n, 316u);
  EXPECT_EQ(tooLong, 3u);
}

}  // namespace
}  // namespace aq::authorization
