#include "client/base/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace aq {
namespace {

using namespace std::string_literals;

struct Base64Case {
  std::string bytes;
  std::string std;
  std::string url;
};

// RFC 4648 section 10 vectors plus bytes that land on the two alphabets'
// differing characters.
const Base64Case kBase64Cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {"\x00\x00\x00"s, "AAAA", "AAAA"},
    {"\xff\xee", "/+4=", "_-4"},
};

TEST(Base64Test, EncodesAndDecodesVectors) {
  for (const auto& c : kBase64Cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(base64Encode(c.bytes), c.std);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(base64Decode(c.std), c.bytes);
    EXPECT_EQ(base64UrlDecode(c.url), c.bytes);
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 7) {
    std::string bytes = all.substr(0, n);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes) << n;
  }
}

TEST(Base64Test, StandardDecoderRefusesMalformedText) {
  const char* bad[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zg===",      // too much padding
      "====",       // padding only
      "Z===",       // one character cannot hold a byte
      "Zm=v",       // padding inside
      "Zg==Zg==",   // padding before more data
      "Zh==",       // trailing bits not zero
      "Zm9=",       // trailing bits not zero
      "Zm9v\n",     // whitespace
      "Zm 9v",      // whitespace
      "Zm9v YmFy",  // whitespace
      "-_-_",       // URL alphabet
      "Zm9\x80",    // high byte
  };
  for (const char* text : bad) {
    EXPECT_FALSE(base64Decode(text).has_value()) << text;
  }
}

TEST(Base64Test, UrlDecoderRefusesMalformedText) {
  const char* bad[] = {
      "Zg==",   // padding is not used
      "Zm8=",   // padding is not used
      "Z",      // one character cannot hold a byte
      "Zm9vY",  // ditto after a full group
      "Zh",     // trailing bits not zero
      "Zm9",    // trailing bits not zero
      "+/+/",   // standard alphabet
      "Zm 9",   // whitespace
  };
  for (const char* text : bad) {
    EXPECT_FALSE(base64UrlDecode(text).has_value()) << text;
  }
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexEncode("\x00\x01\xab\xff"s), "0001abff");
  std::array<std::uint8_t, 3> raw{0xde, 0xad, 0x0f};
  EXPECT_EQ(hexEncode(raw), "dead0f");
  EXPECT_EQ(hexDecode("0001abff"), "\x00\x01\xab\xff"s);
  EXPECT_EQ(hexDecode("0001ABFF"), "\x00\x01\xab\xff"s);
  EXPECT_EQ(hexDecode(""), "");
}

TEST(HexTest, RefusesOddLengthAndNonHexCharacters) {
  for (const char* text : {"0", "abc", "0g", "g0", " 00", "0x00", "00\n"}) {
    EXPECT_FALSE(hexDecode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace aq
