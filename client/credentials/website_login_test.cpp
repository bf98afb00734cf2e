/*
 * Tests the website adapter against a local HTTPS server. The fixture gives the adapter a
 * transport that records each request as the adapter built it, then swaps the website's origin for
 * the server's address and performs it. Tests set the two answers with serve, call login, and
 * compare the outcome as Ok, Rejected or Unknown. The request count on the server shows how far
 * the adapter went: none for malformed credentials, one for a login that is not accepted, two once
 * the profile is read. Tables of cases pin the edges of status, content type, size and token
 * length.
 */
#include "client/credentials/website_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "client/base/json_record.h"
#include "client/core/fixed_errors.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"
#include "testing/support/test_server.h"

namespace aq::credentials {
namespace {

using aq::testing::Reply;
using aq::testing::ScopedEnv;
using aq::testing::TestCa;
using aq::testing::TestServer;

// The characters are chosen to need escaping: <, & and > in the username and a quote in the
// password. The raw string holds the JSON escape \", so the parsed password is pw"S3cret, the same
// text as kPassword.
const char kCreds[] = R"({"username":"ann<&>","password":"pw\"S3cret"})";
const char kPassword[] = "pw\"S3cret";

// Takes the data object as ready JSON text, so that a case can leave out fields or give them the
// wrong type.
Reply loginOK(const std::string& data) { return Reply::json(200, R"({"status":"ok","data":)" + data + "}"); }
Reply profileOf(uint64_t id) {
  return Reply::json(200, R"({"status":"ok","data":{"user_id":)" + std::to_string(id) + ",\"name\":\"Ann\"}}");
}
// Sets the content type freely, unlike Reply::json and Reply::text; an empty type stands for a
// header without a value.
Reply typed(int status, const std::string& type, std::string body) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", type);
  r.body = std::move(body);
  return r;
}

// The site over HTTPS with the test CA, reached through the adapter's
// transport in place of the build's website origin.
class WebsiteLoginTest : public ::testing::Test {
 protected:
  // SSL_CERT_FILE points at the test CA for as long as the fixture lives, so the real
  // http::perform can verify the server's certificate and TLS is not bypassed.
  WebsiteLoginTest() : server(TestServer::Tls::Trusted), trust("SSL_CERT_FILE", TestCa::shared().caPemPath()) {
    web.transport = [this](const http::Request& req) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before the rewrite, so tests can check the URL and options the adapter chose
        // itself.
        sent.push_back(req);
      }
      http::Request local = req;
      std::string base(websiteBaseURL());
      if (local.url.rfind(base, 0) == 0) local.url = server.url() + local.url.substr(base.size());
      return http::perform(local);
    };
  }

  // Without a profile argument the profile names user 42, the id used in the login answers, so a
  // test of the login step alone gets through the second step.
  void serve(Reply login, std::optional<Reply> profile = std::nullopt) {
    server.on("POST", "/api/user/login", [login](const aq::testing::ReceivedRequest&) { return login; });
    Reply p = profile.value_or(profileOf(42));
    server.on("GET", "/api/user/profile", [p](const aq::testing::ReceivedRequest&) { return p; });
  }

  // Passes a null cancel token, meaning that nothing can cancel the call.
  Result<webLoginResult> login(std::string_view creds = kCreds) { return web.Login(nullptr, creds); }

  TestServer server;
  ScopedEnv trust;
  plumoraWeb web;
  std::mutex mu;
  std::vector<http::Request> sent;
};

enum class Outcome { Ok, Rejected, Unknown };

// An error other than the two fixed ones is recorded as a test failure but still returned as
// Unknown, so a table loop goes on to its next case.
Outcome outcomeOf(const Result<webLoginResult>& r) {
  if (r.ok()) return Outcome::Ok;
  if (r.error().is(kErrWebsiteAuthRejected)) return Outcome::Rejected;
  EXPECT_TRUE(r.error().is(kErrWebsiteLoginUnknown)) << r.error().message();
  return Outcome::Unknown;
}

TEST_F(WebsiteLoginTest, SuccessSendsTheTwoRequestsAndReturnsOnlyTheProof) {
  // Two different tokens are offered to show that access_token wins; both start with "tok-", so
  // one search below finds a leak of either.
  serve(loginOK(R"({"access_token":"tok-A","token":"tok-other","user_id":42})"));
  Result<webLoginResult> r = login();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Origin, websiteBaseURL());
  EXPECT_TRUE(r->Authenticated);
  EXPECT_FALSE(r->Saved);
  std::string json = json::encode(*r);
  EXPECT_EQ(json.find("tok-"), std::string::npos);
  EXPECT_EQ(json.find("S3cret"), std::string::npos);
  // Whole seconds in UTC: "YYYY-MM-DDTHH:MM:SSZ".
  std::size_t at = json.find("\"verified_at\":\"");
  ASSERT_NE(at, std::string::npos);
  // 15 is the length of the searched key with its colon and opening quote. The next 21 characters
  // are the 20 of the timestamp and the closing quote; with a fraction of a second, position 19
  // would hold a dot instead of Z.
  std::string verified = json.substr(at + 15, 21);
  EXPECT_EQ(verified.size(), 21u);
  EXPECT_EQ(verified.substr(19), "Z\"") << verified;

  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"username":"ann\u003c\u0026\u003e","password":"pw\"S3cret"})");
  EXPECT_EQ(got[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(got[0].header("Accept").value_or(""), "application/json");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].header("Authorization").value_or(""), "Bearer tok-A");
  EXPECT_EQ(got[1].header("Accept").value_or(""), "application/json");

  ASSERT_EQ(sent.size(), 2u);
  for (const http::Request& req : sent) {
    // Checked on the recorded requests, because those the server received already carry its local
    // address.
    EXPECT_EQ(req.url.rfind(std::string(websiteBaseURL()) + "/api/user/", 0), 0u);
    EXPECT_EQ(req.timeout, std::chrono::milliseconds(20000));
    EXPECT_TRUE(req.redirectIsAnswer);
  }
}

TEST_F(WebsiteLoginTest, EmptyAccessTokenFallsBackToToken) {
  // The key is present but empty, which must count the same as an absent one.
  serve(loginOK(R"({"access_token":"","token":"tok-B","user_id":42})"));
  ASSERT_TRUE(login().ok());
  EXPECT_EQ(server.requests().at(1).header("Authorization").value_or(""), "Bearer tok-B");
}

TEST_F(WebsiteLoginTest, LoginAnswersAreJudgedByStatusAndShape) {
  const std::string ok = R"({"status":"ok","data":{"access_token":"t","user_id":42}})";
  const std::string error = R"({"status":"error","message":"bad password"})";
  struct Case {
    const char* name;
    Reply reply;
    Outcome want;
  };
  // The two redirects differ in their body alone. Without JSON the answer is unknown; with a JSON
  // "error" it falls in the 200 to 499 range and is a refusal.
  Reply redirectBare = typed(302, "text/html", "");
  redirectBare.headers.add("Location", "https://elsewhere.example/login");
  Reply redirectError = Reply::json(302, error);
  redirectError.headers.add("Location", "/api/user/login2");
  // One token at the limit and one a byte over it, to pin the comparison exactly.
  std::string tokenMax(16384, 't');
  std::string tokenOver(16385, 't');
  // Trailing spaces are valid after a JSON value, so both bodies would parse and length alone
  // decides: 65,536 bytes pass, 65,537 do not.
  std::string padded = ok + std::string(65536 - ok.size(), ' ');
  std::string overLong = ok + std::string(65537 - ok.size(), ' ');
  // Each row changes one trait of an answer. Pairs such as 400 and 429 with the same "error" body,
  // or 200 and 201 with the same "ok" body, show that status and body are judged together.
  const Case cases[] = {
      {"200 ok", Reply::json(200, ok), Outcome::Ok},
      {"capitalised type with charset", typed(200, "APPLICATION/JSON; charset=utf-8", ok), Outcome::Ok},
      {"401 even with ok", Reply::json(401, ok), Outcome::Rejected},
      {"403 without JSON", Reply::text(403, "forbidden"), Outcome::Rejected},
      {"400 error", Reply::json(400, error), Outcome::Rejected},
      {"200 error", Reply::json(200, error), Outcome::Rejected},
      {"429 error", Reply::json(429, error), Outcome::Unknown},
      {"500 error", Reply::json(500, error), Outcome::Unknown},
      {"503 not JSON", Reply::text(503, "busy"), Outcome::Unknown},
      {"redirect without JSON", redirectBare, Outcome::Unknown},
      {"redirect with error", redirectError, Outcome::Rejected},
      {"text/json", typed(200, "text/json", ok), Outcome::Unknown},
      {"no content type", typed(200, "", ok), Outcome::Unknown},
      {"body of 65536 bytes", Reply::json(200, padded), Outcome::Ok},
      {"body of 65537 bytes", Reply::json(200, overLong), Outcome::Unknown},
      {"not JSON at all", Reply::json(200, "{\"status\":"), Outcome::Unknown},
      {"two values", Reply::json(200, ok + ok), Outcome::Unknown},
      {"user_id as text", loginOK(R"({"access_token":"t","user_id":"42"})"), Outcome::Unknown},
      {"user_id zero", loginOK(R"({"access_token":"t","user_id":0})"), Outcome::Unknown},
      {"user_id missing", loginOK(R"({"access_token":"t"})"), Outcome::Unknown},
      {"status other", Reply::json(200, R"({"status":"pending","data":{"token":"t","user_id":42}})"),
       Outcome::Unknown},
      {"201 ok", Reply::json(201, ok), Outcome::Unknown},
      {"no token", loginOK(R"({"user_id":42})"), Outcome::Unknown},
      {"token with CR", loginOK(R"({"token":"a\rb","user_id":42})"), Outcome::Unknown},
      {"token with NUL", loginOK(R"({"token":"a\u0000b","user_id":42})"), Outcome::Unknown},
      {"token of 16384 bytes", loginOK(R"({"token":")" + tokenMax + R"(","user_id":42})"), Outcome::Ok},
      {"token of 16385 bytes", loginOK(R"({"token":")" + tokenOver + R"(","user_id":42})"), Outcome::Unknown},
      {"keys in other case", Reply::json(200, R"({"Status":"ok","Data":{"Token":"t","User_ID":42}})"),
       Outcome::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count below is per case, so those of the previous case have to go first.
    server.clearRequests();
    serve(c.reply);
    Outcome got = outcomeOf(login());
    EXPECT_EQ(got, c.want);
    auto reqs = server.requests();
    // The redirect's target is never asked for, and the profile only after
    // an accepted login.
    ASSERT_EQ(reqs.size(), c.want == Outcome::Ok ? 2u : 1u);
    EXPECT_EQ(reqs[0].path, "/api/user/login");
  }
}

TEST_F(WebsiteLoginTest, ProfileMustConfirmTheSameUser) {
  struct Case {
    const char* name;
    Reply profile;
    Outcome want;
  };
  // The login is accepted in every row, so no row may end as Rejected, not even the 401. "not
  // JSON" has a valid body under a text content type, and "no user" leaves user_id at 0, which
  // differs from 42.
  const Case cases[] = {
      {"same user", profileOf(42), Outcome::Ok},
      {"another user", profileOf(43), Outcome::Unknown},
      {"401", Reply::json(401, R"({"status":"ok","data":{"user_id":42}})"), Outcome::Unknown},
      {"status error", Reply::json(200, R"({"status":"error","data":{"user_id":42}})"), Outcome::Unknown},
      {"not JSON", Reply::text(200, R"({"status":"ok","data":{"user_id":42}})"), Outcome::Unknown},
      {"no user", Reply::json(200, R"({"status":"ok","data":{}})"), Outcome::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(loginOK(R"({"access_token":"t","user_id":42})"), c.profile);
    EXPECT_EQ(outcomeOf(login()), c.want);
  }
}

TEST_F(WebsiteLoginTest, MalformedCredentialsAreRefusedBeforeAnyRequest) {
  // The server would accept a login, so a malformed credential that slipped through would show up
  // as a success and as a recorded request.
  serve(loginOK(R"({"access_token":"t","user_id":42})"));
  // In turn: no JSON, no fields, an empty password, an undeclared key, a second JSON value, and a
  // username whose \n escape decodes to a line break. The undeclared key is refused here although
  // website answers may carry such keys.
  const char* bad[] = {
      "",
      "{}",
      R"({"username":"a","password":""})",
      R"({"username":"a","password":"p","extra":1})",
      R"({"username":"a","password":"p"} {})",
      R"({"username":"a\nb","password":"p"})",
  };
  for (const char* creds : bad) {
    Result<webLoginResult> r = login(creds);
    ASSERT_FALSE(r.ok()) << creds;
    EXPECT_TRUE(r.error().is(kErrWebsiteAuthRejected)) << creds;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebsiteLoginTest, TransportFailuresAreUnknownAndSayNothing) {
  serve(Reply::json(200, "{}"));
  // Stopped after it was set up, so the address is valid but nobody answers and the transport
  // itself fails.
  server.stop();
  Result<webLoginResult> r = login();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrWebsiteLoginUnknown));
  // The whole text is compared, so that no host name or transport detail can be added to it
  // unnoticed.
  EXPECT_EQ(r.error().message(), "website login result unknown");

  // A cancelled caller gets the same answer.
  auto cancel = std::make_shared<CancelToken>();
  // Cancelled before the call, so the token is already set when the first request is built.
  cancel->cancel();
  Result<webLoginResult> c = web.Login(cancel, kCreds);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(kErrWebsiteLoginUnknown));
  EXPECT_EQ(c.error().message().find(kPassword), std::string::npos);
}

TEST(WebsiteOrigin, IsAnHttpsOriginWithoutPath) {
  std::string_view base = websiteBaseURL();
  ASSERT_TRUE(base.starts_with("https://"));
  EXPECT_EQ(base.find('/', 8), std::string_view::npos);
}

}  // namespace
}  // namespace aq::credentials
