/*
 * Checks the address and path rules as plain tables, then sends signed requests to a local service
 * that verifies them. The fixture enrols an agent, writes a host configuration, creates the host's
 * key and registers its description, all of which must be done before a signed call can succeed.
 * Requests pass through a transport hook that can alter them after signing and records the status
 * of the answer, which the function under test hides. The service's own list of accepted requests
 * serves as a second witness beside the returned status.
 */
#include "client/credentials/signed_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "client/base/encoding.h"
#include "client/core/fixed_errors.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/scratch.h"
#include "testing/support/service_agents.h"

namespace aq::credentials {
namespace {

using aq::testing::LocalService;
using aq::testing::TempDir;

TEST(SignedTransportRulesTest, ServerURLsAndPaths) {
  const struct {
    const char* url;
    bool allowed;
  } urls[] = {
      {"http://127.0.0.1:8080", true},   {"http://127.0.0.1", true},
      {"http://[::1]:9000", true},       {"https://service.example", true},
      {"http://localhost:8080", false},  {"http://LOCALHOST:8080", false},
      {"http://10.0.0.1:80", false},     {"http://service.example", false},
      {"https://u@service.example", false}, {"https://service.example?x=1", false},
      {"https://service.example#f", false}, {"ftp://127.0.0.1", false},
  };
  for (const auto& u : urls) EXPECT_EQ(signedServerURLAllowed(u.url), u.allowed) << u.url;
  // "/v1" fails for want of the closing slash and "v1/x" for want of the opening one; "/v1/a..b"
  // shows that two dots are refused even inside a name.
  const struct {
    const char* path;
    bool allowed;
  } paths[] = {
      {"/v1/authorization-sessions", true}, {"/v1/credential-inputs/ab/claim", true},
      {"/v1/a/../b", false},                {"/v1/a..b", false},
      {"/v1/x?y=1", false},                 {"/v1/x#f", false},
      {"/v1/a\\b", false},                  {"/v2/x", false},
      {"v1/x", false},                      {"/v1", false},
  };
  for (const auto& p : paths) EXPECT_EQ(signedPathAllowed(p.path), p.allowed) << p.path;
}

// An enrolled credential host registered with the local service.
class SignedTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come first, since mkdir makes one level at a time. The mode 0700 keeps the
    // directories private to the user.
    for (const char* d : {"home", "home/profiles", "home/profiles/host"}) {
      ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
    }
    profile = aq::testing::enrolServiceAgent(svc, "host").profile;
    // Carries only the server address; it is used for the service's own "/_emulator" calls, which
    // need no agent and no signature.
    Profile anon;
    anon.ServerURL = svc.url();

    config.host_id = "0123456789abcdef0123456789abcdef";
    // Not 1, so a version that was fixed in the code instead of taken from the configuration would
    // show up in the header test.
    config.key_version = 2;
    config.owner_id = config.conversation_id = config.connection_id = "11111111111111111111111111111111";
    config.vault_directory = "/srv/vault";
    config.alias = "mail";
    const std::string file = dir + "/credential-host.json";
    aq::testing::writeFileOrDie(file, json::encode(config));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(credentialHostInit(dir).ok());
    // Describes the host from the directory just initialised; posting it below is how the service
    // learns of the host whose signatures it will check.
    auto description = credentialHostDescription(*Client::make(profile), dir);
    ASSERT_TRUE(description.ok()) << description.error().message();
    json::Value registered;
    ASSERT_TRUE(Client::make(anon)->json("POST", "/_emulator/credential-hosts", &*description, &registered).ok());
  }

  // The host's client, its requests passed through `mutate` on the way out;
  // the status of the last answer is kept.
  Client client(std::function<void(http::Request&)> mutate = {}) {
    // Wraps the real transport. The change is made to a copy after authorizationHTTP has signed,
    // so the service sees a request that no longer fits its signature. The lambda keeps this, so
    // the client must not outlive the fixture.
    return Client::make(profile)->withTransport([this, mutate](const http::Request& r) -> Result<http::Response> {
      ++sent;
      http::Request out = r;
      if (mutate) mutate(out);
      auto resp = http::perform(out);
      // Left as it was when no answer arrives, so a test that depends on it sets it to 0
      // beforehand.
      if (resp.ok()) lastStatus = resp->status;
      return resp;
    });
  }

  // Asks the service how many signed requests it accepted, so a test does not have to rely on the
  // client's word.
  std::size_t acceptedCount() {
    json::Value list;
    Profile anon;
    anon.ServerURL = svc.url();
    EXPECT_TRUE(Client::make(anon)->json("GET", "/_emulator/signed-requests", nullptr, &list).ok());
    return list.find("items")->size();
  }

  LocalService svc;
  TempDir tmp;
  std::string dir = tmp.sub("home/profiles/host");
  Profile profile;
  credentialHostConfig config;
  int sent = 0;
  long lastStatus = 0;
};

TEST_F(SignedTransportTest, ASignedPostFillsTheResultAndAGetSendsAnEmptyObject) {
  json::Value body = json::Value::object();
  body.set("b", "<&>");
  body.set("a", 1);
  json::Value result;
  Status st = authorizationHTTP(client(), dir, "POST", "/v1/credential-host-probe", body, config, &result);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(lastStatus, 201);
  EXPECT_EQ(result.find("host_id")->asString(), config.host_id);
  EXPECT_EQ(result.find("body")->asString(), "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}");

  Status got = authorizationHTTP(client(), dir, "GET", "/v1/credential-host-probe", json::Value::object(), config,
                                 &result);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(result.find("method")->asString(), "GET");
  EXPECT_EQ(result.find("body")->asString(), "{}");
  // Without a result the answer is drained and dropped.
  EXPECT_TRUE(authorizationHTTP(client(), dir, "POST", "/v1/credential-host-probe", body, config, nullptr).ok());
  // The POST with a result, the GET, and the POST without one.
  EXPECT_EQ(acceptedCount(), 3u);
}

TEST_F(SignedTransportTest, TheHeadersAreThoseOfTheHost) {
  std::vector<http::Header> seen;
  json::Value result;
  // The hook only copies the headers and leaves the request unchanged, so these are the headers as
  // sent.
  ASSERT_TRUE(authorizationHTTP(client([&](http::Request& r) { seen = r.headers; }), dir, "POST",
                                "/v1/credential-host-probe", json::Value::object(), config, &result)
                  .ok());
  // Also demands that the name occurs exactly once; a header sent twice would otherwise go
  // unnoticed.
  auto header = [&](const std::string& name) {
    std::string value;
    int count = 0;
    for (const auto& h : seen) {
      if (h.name == name) {
        value = h.value;
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << name;
    return value;
  };
  EXPECT_EQ(header("Authorization"), "Bearer " + profile.Token);
  EXPECT_EQ(header("X-Device-ID"), profile.DeviceID);
  EXPECT_EQ(header("X-Instance-ID"), profile.InstanceID);
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("X-Credential-Host"), config.host_id);
  EXPECT_EQ(header("X-Credential-Key-Version"), "2");
  // An Ed25519 signature is 64 bytes, which base64 turns into 22 groups of 4 characters, so 88.
  EXPECT_EQ(header("X-Credential-Signature").size(), 88u);
}

TEST_F(SignedTransportTest, TheServiceRefusesEveryTamperedPart) {
  // Rewrites a header that is already there and adds none, so the request keeps its shape and only
  // the value differs.
  auto setHeader = [](http::Request& r, const std::string& name, const std::string& value) {
    for (auto& h : r.headers) {
      if (h.name == name) h.value = value;
    }
  };
  // Each case alters one thing the signature covers, or the signature itself. In the path case, 25
  // is the length of "/v1/credential-host-probe", so exactly that part of the URL is replaced.
  const struct {
    const char* why;
    std::function<void(http::Request&)> tamper;
  } cases[] = {
      {"body", [](http::Request& r) { r.body = "{\"a\":2}"; }},
      {"path", [](http::Request& r) { r.url.replace(r.url.find("/v1/credential-host-probe"), 25, "/v1/credential-host-probe/conflict"); }},
      {"key version", [&](http::Request& r) { setHeader(r, "X-Credential-Key-Version", "3"); }},
      {"host", [&](http::Request& r) { setHeader(r, "X-Credential-Host", "fedcba9876543210fedcba9876543210"); }},
      {"signature",
       [&](http::Request& r) {
         for (auto& h : r.headers) {
           // Picks a letter that is sure to differ: a leading A becomes B and anything else
           // becomes A. The length stays 88, so the signature is wrong but still well formed.
           if (h.name == "X-Credential-Signature") h.value[0] = h.value[0] == 'A' ? 'B' : 'A';
         }
       }},
      {"method", [](http::Request& r) { r.method = "GET"; }},
  };
  json::Value body = json::Value::object();
  body.set("a", 1);
  for (const auto& c : cases) {
    // Cleared for each case, so the 401 below cannot be left over from the one before.
    lastStatus = 0;
    json::Value result;
    Status st = authorizationHTTP(client(c.tamper), dir, "POST", "/v1/credential-host-probe", body, config, &result);
    ASSERT_FALSE(st.ok()) << c.why;
    EXPECT_TRUE(st.error().is(kErrSecureInputUnavailable)) << c.why;
    // The status proves that the service refused the request; a local refusal would have left 0.
    EXPECT_EQ(lastStatus, 401) << c.why;
  }
  EXPECT_EQ(acceptedCount(), 0u);
}

TEST_F(SignedTransportTest, ConflictsFailWithoutTheirBodyAndBadRequestsAreNeverSent) {
  json::Value result;
  Status st = authorizationHTTP(client(), dir, "POST", "/v1/credential-host-probe/conflict",
                                json::Value::object(), config, &result);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(lastStatus, 409);
  // The answer's error code must not leak into the message the caller sees.
  EXPECT_EQ(st.error().message().find("conflict"), std::string::npos);
  EXPECT_TRUE(st.error().is(kErrSecureInputUnavailable));

  // The conflict request has been counted by now; from here on nothing may go out.
  sent = 0;
  for (const char* path : {"/v1/a/../credential-host-probe", "/v1/credential-host-probe?x=1", "/v2/probe"}) {
    EXPECT_FALSE(authorizationHTTP(client(), dir, "POST", path, json::Value::object(), config, &result).ok());
  }
  Profile named = profile;
  // Same service and port, taken from after the last colon, but reached by name, so only the host
  // rule can refuse it.
  named.ServerURL = "http://localhost:" + svc.url().substr(svc.url().rfind(':') + 1);
  auto viaName = Client::make(named);
  ASSERT_TRUE(viaName.ok());
  EXPECT_FALSE(authorizationHTTP(*viaName, dir, "POST", "/v1/credential-host-probe", json::Value::object(), config,
                                 &result)
                   .ok());
  Profile noOrg = profile;
  // An empty organisation leaves no identity to sign for, so the call ends before the key is read.
  noOrg.Org = json::Value();
  EXPECT_FALSE(authorizationHTTP(*Client::make(noOrg), dir, "POST", "/v1/credential-host-probe",
                                 json::Value::object(), config, &result)
                   .ok());
  // Counts only what went through client(), so it speaks for the three bad paths.
  EXPECT_EQ(sent, 0);
  // The one accepted request is the conflict above: its signature was good even though the answer
  // was 409. This count also covers the two clients made without the hook.
  EXPECT_EQ(acceptedCount(), 1u);
}

}  // namespace
}  // namespace aq::credentials
