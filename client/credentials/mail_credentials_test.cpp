/*
 * Feeds the credential parser a table of accepted and refused inputs at the edges of its limits,
 * then checks the values it hands back. Each refusal must carry the one fixed error, so a caller
 * cannot tell a long name from broken JSON.
 */
#include "client/credentials/mail_credentials.h"

#include <gtest/gtest.h>

#include "client/core/fixed_errors.h"

namespace aq::credentials {
namespace {

// The parts go in unescaped, so a case can carry a JSON escape: "u\\n" arrives as backslash and n,
// and only decoding makes it a line feed. Rest goes before the closing brace.
std::string creds(const std::string& user, const std::string& pass, const std::string& rest = "") {
  return R"({"username":")" + user + R"(","password":")" + pass + "\"" + rest + "}";
}

TEST(MailCredentials, StrictObjectWithBoundedFields) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {creds("u", "p"), true},
      {creds("u", "p") + " \n\t", true},
      {creds("u", "p", R"(,"save_connection":true)"), true},
      {creds(std::string(320, 'u'), std::string(8192, 'p')), true},
      {creds(std::string(321, 'u'), "p"), false},
      {creds("u", std::string(8193, 'p')), false},
      {creds("u", ""), false},
      {creds("", "p"), false},
      {creds("u", "p", R"(,"other":1)"), false},
      {creds("u", "p") + "{}", false},
      {creds("u\\n", "p"), false},
      {creds("u", "p\\r"), false},
      {creds("u", "p\\u0000"), false},
      {creds("u", "p", R"(,"save_connection":"yes")"), false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Result<mailCredentials> r = parseMailCredentials(c.bytes);
    // The cut keeps an 8 KiB password out of the failure text.
    EXPECT_EQ(r.ok(), c.ok) << c.bytes.substr(0, 80);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable));
    }
  }
  Result<mailCredentials> plain = parseMailCredentials(creds("ann@example.com", "pw"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Username, "ann@example.com");
  EXPECT_EQ(plain->Password, "pw");
  EXPECT_FALSE(plain->SaveConnection);
  EXPECT_TRUE(parseMailCredentials(creds("u", "p", R"(,"save_connection":true)"))->SaveConnection);
}

}  // namespace
}  // namespace aq::credentials
