/*
 * Checks the digests, the MAC, the random bytes and the wiping against published values or
 * properties that must hold. The streaming digest is compared with the one-shot form, which has
 * its own vectors.
 */
#include "client/base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/base/encoding.h"

namespace aq {
namespace {

TEST(CryptoTest, Sha256PublishedVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(sha256Hex(in), want) << in;
    EXPECT_EQ(hexEncode(sha256(in)), want) << in;
  }
}

TEST(CryptoTest, Sha256StreamMatchesOneShotWhateverThePieces) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31 % 251));
  Sha256Stream s;
  // The piece sizes run 1, 4, 13, 40 and so on, staying within 1 to 8191, so pieces end at many
  // different offsets within SHA-256's 64-byte blocks. off moves by the old step before the new
  // one is worked out, and substr() cuts the last piece short.
  for (std::size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 % 8191 + 1) {
    s.update(std::string_view(data).substr(off, step));
  }
  EXPECT_EQ(s.finishHex(), sha256Hex(data));
  // Finishing starts afresh.
  s.update("abc");
  EXPECT_EQ(s.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing was fed since the last finish, so this must be the digest of empty input and not that
  // of "abc" again.
  EXPECT_EQ(s.finishHex(), sha256Hex(""));
}

TEST(CryptoTest, HmacSha256Rfc4231) {
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // Empty key and message (a widely published value).
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.want) << c.data;
}

TEST(CryptoTest, RandomBytesHaveRequestedLengthAndDiffer) {
  auto empty = randomBytes(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = randomBytes(32);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  // Eight distinct values of 32 bytes each; a repeat by chance is too unlikely to matter.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(CryptoTest, SecureZeroWipesBufferAndEmptiesString) {
  std::string secret(100, 'k');
  const char* buffer = secret.data();
  size_t capacity = secret.capacity();
  // Shrinking leaves 90 old bytes in the buffer beyond the new end. The wipe has to reach those as
  // well, so the loop below runs over the capacity taken earlier.
  secret.resize(10);
  secureZero(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), buffer);  // wiped in place, not moved elsewhere
  for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;

  char raw[16];
  for (char& c : raw) c = 'x';
  secureZero(raw, sizeof raw);
  for (char c : raw) EXPECT_EQ(c, '\0');
  // Null with length zero must simply do nothing; the test passes by not crashing.
  secureZero(nullptr, 0);
}

}  // namespace
}  // namespace aq
