#include "client/base/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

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

TEST(UrlEscapeTest, PathSegmentKeepsSubDelimitersAndEscapesSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
      {"a/b", "a%2Fb"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\"<>[]^`{|}\\", "%22%3C%3E%5B%5D%5E%60%7B%7C%7D%5C"},
      {"\x00\x7f\xff"s, "%00%7F%FF"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapePathSegment(in), want) << in;
}

TEST(UrlEscapeTest, QueryComponentUsesPlusForSpaceAndEscapesReserved) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"!$&'()*,;=:@/?#%", "%21%24%26%27%28%29%2A%2C%3B%3D%3A%40%2F%3F%23%25"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeQueryComponent(in), want) << in;
}

TEST(UrlEscapeTest, QueryIsSortedByKeyAndEscaped) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"scope", "a b"}, {"after", "x/y"}, {"id", "%"}}), "after=x%2Fy&id=%25&scope=a+b");
  EXPECT_EQ(encodeQuery({{"k&=", ""}}), "k%26%3D=");
}

TEST(ParseUrlTest, SplitsEveryPart) {
  auto url = parseURL("HTTPS://user:p%40ss@Example.COM:8443/a/b%2Fc?x=1&y=%20#frag/x?y");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->hasUserinfo);
  EXPECT_EQ(url->userinfo, "user:p%40ss");
  EXPECT_EQ(url->host, "Example.COM");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a/b%2Fc");
  EXPECT_TRUE(url->hasQuery);
  EXPECT_EQ(url->rawQuery, "x=1&y=%20");
  EXPECT_TRUE(url->hasFragment);
  EXPECT_EQ(url->fragment, "frag/x?y");
}

TEST(ParseUrlTest, TableOfAcceptedUrls) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    bool hasUserinfo, hasQuery, hasFragment;
  };
  const Case cases[] = {
      {"http://example.com", "http", "example.com", "", "", false, false, false},
      {"http://example.com/", "http", "example.com", "", "/", false, false, false},
      {"http://[::1]:8080/x", "http", "::1", "8080", "/x", false, false, false},
      {"http://[2001:db8::1]", "http", "2001:db8::1", "", "", false, false, false},
      {"http://127.0.0.1:1", "http", "127.0.0.1", "1", "", false, false, false},
      {"http://@h", "http", "h", "", "", true, false, false},
      {"http://a@b@h/", "http", "h", "", "/", true, false, false},
      {"http://h?", "http", "h", "", "", false, true, false},
      {"http://h#", "http", "h", "", "", false, false, true},
      {"http://h?q/with/slash", "http", "h", "", "", false, true, false},
      {"git+ssh.x-y://h/p", "git+ssh.x-y", "h", "", "/p", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseURL(c.text);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->hasUserinfo, c.hasUserinfo);
    EXPECT_EQ(url->hasQuery, c.hasQuery);
    EXPECT_EQ(url->hasFragment, c.hasFragment);
  }
}

TEST(ParseUrlTest, TableOfRefusedUrls) {
  const std::string bad[] = {
      "",
      "example.com",
      "/relative/path",
      "://h",
      "1http://h",
      "ht_tp://h",
      "mailto:someone@example.com",
      "http:/h",
      "http://h:80a",
      "http://h:-1",
      "http://h:1:2",
      "http://::1/",
      "http://[::1",
      "http://[::1]x",
      "http://[not-ip]/",
      "http://[127.0.0.1]/",
      "http://h]/",
      "http://h /",
      "http://h/a b",
      "http://h/\t",
      "http://h/?a\nb",
      "http://h/#\x7f",
      "http://h/\x00"s,
      " http://h/",
      "http://h/%zz",
      "http://h/%4",
      "http://h/#%",
      "http://u%@h/",
  };
  for (const auto& text : bad) {
    auto url = parseURL(text);
    EXPECT_FALSE(url.ok()) << text;
    if (!url.ok()) {
      EXPECT_EQ(url.error().message().rfind("invalid URL: ", 0), 0u) << url.error().message();
    }
  }
}

TEST(LoopbackHostTest, AcceptsLocalhostLoopbackV4AndEverySpellingOfV6) {
  for (const char* host : {"localhost", "127.0.0.1", "127.255.255.254", "127.0.0.0", "::1", "0:0:0:0:0:0:0:1",
                           "0000:0000:0000:0000:0000:0000:0000:0001", "::0:1", "0::1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
}

TEST(LoopbackHostTest, RefusesEverythingElse) {
  for (const char* host : {"", "LOCALHOST", "localhost.", "localhost.example", "127.1", "0x7f.0.0.1",
                           "127.0.0.1.", "128.0.0.1", "126.255.255.255", "10.0.0.1", "::", "::2", "[::1]",
                           "::1%lo", "::ffff:127.0.0.1", "example.com", "0.0.0.0"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace aq
