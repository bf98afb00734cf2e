/*
 * Pins the exact bytes of the signing vocabulary, because a signature only verifies when both
 * sides compute the same text. Fields, Hash and Canonical are held to literal results; the tests
 * of SignedBytes and SchemaDigest then build expected values with those helpers, so a break in
 * Fields or Hash can surface there too. Table-driven tests stream the input text, which names the
 * row that failed.
 */
#include "packages/authorization-protocol/authorization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/json.h"

namespace aq::authorization {
namespace {

TEST(AuthorizationPatterns, WholeTextOfLowercaseHex) {
  const std::string id(32, 'a');
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool id, digest;
  } cases[] = {
      {id, true, false},
      {digest, false, true},
      {"0123456789abcdef0123456789abcdef", true, false},
      {id + "\n", false, false},
      {"\n" + id, false, false},
      {std::string(31, 'a'), false, false},
      {std::string(33, 'a'), false, false},
      {std::string(31, 'a') + "A", false, false},
      {std::string(31, 'a') + "g", false, false},
      {std::string(63, 'f') + "F", false, false},
      {"", false, false},
  };
  // Each text is tried against both patterns, so a valid identifier is also shown to fail as a
  // digest and the reverse.
  for (const Case& c : cases) {
    EXPECT_EQ(IDPattern.match(c.text), c.id) << c.text;
    EXPECT_EQ(DigestPattern.match(c.text), c.digest) << c.text;
  }
}

TEST(AuthorizationFields, LengthPrefixedItems) {
  EXPECT_EQ(Fields({}), "");
  EXPECT_EQ(Fields({""}), "0:");
  EXPECT_EQ(Fields({"ab", "", "xyz"}), "2:ab0:3:xyz");
  // The explicit length keeps the NUL inside the item: three bytes of content, five with the
  // prefix "3:".
  EXPECT_EQ(Fields({std::string_view("a\0b", 3)}), std::string("3:a\0b", 5));
  const std::string twelve(12, 'x');
  // The prefix counts bytes, not characters: "é" takes two bytes in UTF-8, hence "2:". A vector
  // also takes the span overload, where the braced lists above take the other one.
  std::vector<std::string_view> items{twelve, "é"};
  EXPECT_EQ(Fields(items), "12:" + std::string(12, 'x') + "2:é");
}

TEST(AuthorizationHash, LowercaseHexSha256) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Numbers are carried as text, so 1.50 keeps its zero and 1e400 does not overflow. "01" gives "0"
// because the number ends after its leading zero and the rest is trailing text, while "[1,]" fails
// because the first value itself is malformed.
TEST(AuthorizationCanonical, Cases) {
  struct Case {
    std::string in;
    std::string out;  // empty: errInvalidProtocol
  } cases[] = {
      {R"({"b": 1.50, "a": "<x>"})", R"({"a":"\u003cx\u003e","b":1.50})"},
      {" [1, 2] trailing {", "[1,2]"},
      {"[1,2]]", "[1,2]"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"1e400", "1e400"},
      {"-0.0E+05", "-0.0E+05"},
      {"\t\n\r \"x\"", R"("x")"},
      {"true", "true"},
      {"null", "null"},
      {R"({"z":{"y":[],"x":{}},"a":[null,false]})", R"({"a":[null,false],"z":{"x":{},"y":[]}})"},
      // Keys compare by their UTF-8 bytes, after unescaping.
      {R"({"é":1,"z":2,"\u0041":3,"~":4})", R"({"A":3,"z":2,"~":4,"é":1})"},
      // Escapes decoded and written back one way.
      {R"("\u00e9\/\"\\\b\f\n\r\t\u0001\u001F\u007f")", "\"é/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {R"("\u2028\u2029&")", R"("\u2028\u2029\u0026")"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      // Invalid UTF-8 and lone surrogates become U+FFFD, written as UTF-8.
      {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      {R"("\udc00")", "\"\xEF\xBF\xBD\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
      {"", ""},
      {"   \n", ""},
      {R"({"a":1)", ""},
      {"{\"a\" 1}", ""},
      {"[1,]", ""},
      {"01", "0"},
      {"-", ""},
      {"nul", ""},
      {"\"\x01\"", ""},
      {std::string(1001, '[') + std::string(1001, ']'), ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Canonical(c.in);
    // Empty text can stand for failure because no JSON value is written as zero bytes.
    if (c.out.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_TRUE(got.error().is(errInvalidProtocol));
      EXPECT_EQ(got.error().message(), "invalid authorization protocol");
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
      // Canonical text must map to itself, or a body that was already canonical would hash
      // differently when signed.
      EXPECT_EQ(*Canonical(*got), *got) << "not stable: " << c.in;
    }
  }
}

// Together with the 1001-level row in the table above, this fixes the nesting limit from both
// sides: 1000 levels pass and one more fails.
TEST(AuthorizationCanonical, DeepButAllowedNesting) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  Result<std::string> got = Canonical(deep);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, deep);
}

TEST(AuthorizationSignedBytes, Cases) {
  const std::string emptyBody = *SignedBytes("o", "u", "h", 3, "POST", "/v1/x", "");
  EXPECT_EQ(emptyBody, Fields({"orvane-host-authorization-v1", "o", "u", "h", "3", "POST", "/v1/x", Hash("{}")}));
  EXPECT_EQ(*SignedBytes("o", "u", "h", 3, "POST", "/v1/x", "{}"), emptyBody);
  EXPECT_EQ(*SignedBytes("o", "u", "h", 3, "POST", "/v1/x", " { } "), emptyBody);

  const std::string a = *SignedBytes("o", "u", "h", 1, "POST", "/v1/p", R"({"b":[1, 2],"a":"x"})");
  // Spacing and member order disappear, as both bodies become {"a":"x","b":[1,2]}. Array order is
  // data, so [2,1] below must change the result.
  EXPECT_EQ(a, *SignedBytes("o", "u", "h", 1, "POST", "/v1/p", "{\n  \"a\": \"x\",\n  \"b\": [1,2]\n}\n"));
  EXPECT_NE(a, *SignedBytes("o", "u", "h", 1, "POST", "/v1/p", R"({"b":[2,1],"a":"x"})"));
  EXPECT_NE(a, *SignedBytes("o", "u", "h", 1, "GET", "/v1/p", R"({"b":[1,2],"a":"x"})"));

  // Key versions enter as written in decimal; neither 0 nor negatives are refused here.
  EXPECT_NE(SignedBytes("o", "u", "h", 0, "GET", "/v1/p", "").value().find("1:h1:03:GET"), std::string::npos);
  // "-12" is three bytes, so "3:-12" runs straight into "3:GET" and reads "3:-123:GET".
  EXPECT_NE(SignedBytes("o", "u", "h", -12, "GET", "/v1/p", "").value().find("3:-123:GET"), std::string::npos);

  // An open brace alone is not a complete value, and the error from Canonical comes through
  // SignedBytes unchanged.
  Result<std::string> bad = SignedBytes("o", "u", "h", 1, "POST", "/v1/p", "{");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(errInvalidProtocol));
}

TEST(AuthorizationSchemaDigest, ThreeSchemasOnly) {
  // The joined text is checked before the digests, so a failure shows whether the names or the
  // hashing changed.
  EXPECT_EQ(Fields({"api_key", "value", "save_connection"}), "7:api_key5:value15:save_connection");
  EXPECT_EQ(Fields({"password_pair", "username", "password", "save_connection"}),
            "13:password_pair8:username8:password15:save_connection");
  EXPECT_EQ(Fields({"otp", "value"}), "3:otp5:value");
  EXPECT_EQ(SchemaDigest("api_key"), Hash("7:api_key5:value15:save_connection"));
  EXPECT_EQ(SchemaDigest("password_pair"), Hash("13:password_pair8:username8:password15:save_connection"));
  EXPECT_EQ(SchemaDigest("otp"), Hash("3:otp5:value"));
  // Names match exactly: a change of case, a trailing space or a mere part of a name gives no
  // digest.
  for (const char* other : {"API_KEY", "Otp", "", "api_key ", "password"}) {
    EXPECT_EQ(SchemaDigest(other), "") << other;
  }
}

}  // namespace
}  // namespace aq::authorization
