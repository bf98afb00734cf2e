/*
 * Runs the broker in-process against a local service, drives it over real loopback HTTP, and
 * checks answers, journals and the service's state. startWith launches serveCredentialBrokerReady
 * on a second thread and returns once the listening callback delivers the port or serving has
 * ended. call then sends requests to that port, and stop cancels the run's token and collects its
 * final status. The members ctx, serving, brokerPort and root describe one run at a time, so a
 * running broker is stopped before the fixture starts another.
 */
#include "client/credentials/credential_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/base/encoding.h"
#include "client/base/http.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/protected_host.h"
#include "testing/support/scratch.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace aq::credentials {
namespace {

using aq::testing::LocalService;
using aq::testing::ProtectedHost;
using aq::testing::ProtectedHostOptions;
using aq::testing::hexID;
using aq::testing::str;
using aq::testing::writeFileOrDie;
using namespace std::chrono_literals;

constexpr const char* kUnauthorized = "{\"error\":\"unauthorized\"}\n";
// One body for every refused operation, so a caller cannot tell a malformed request from an
// unknown id or a refusal by the service.
constexpr const char* kUnavailable = "{\"error\":\"protected_operation_unavailable\"}\n";
// The quotes make the password sensitive to escaping: CountingMail compares it after
// parseMailCredentials, so a quote lost or doubled on the way fails the read.
constexpr const char* kPassword = "broker-pw-\"unit\"-6612";

// The same value on every call, because it is both written to the token file and sent in the
// Authorization header. It encodes 32 bytes; 31 and 33 are refused at start.
std::string tokenText() { return base64UrlEncode(std::string(32, '\x5c')); }

// A mail adapter that counts its runs and finds one message.
struct CountingMail final : protectedMail {
  // Mutable because Read is const, and atomic because the broker's threads count while the test
  // thread polls.
  mutable std::atomic<int> reads{0};
  std::atomic<int> delayMs{0};  // how long a read takes
  Result<mailResult> Read(const AdapterContext&, const mailPolicy&, std::string_view credentials, std::string_view,
                          const mailQuery&) const override {
    // Counted before the sleep, so a test that sees the new count knows the read is still in
    // flight.
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    auto parsed = parseMailCredentials(credentials);
    // A form filled with another password, or credentials that do not parse, end as a
    // reauthentication error instead of a result.
    if (!parsed.ok() || parsed->Password != kPassword) return Error::fixed(kErrReauthRequired);
    mailResult r;
    // The leading 7 and 9 equal the uid and uid_validity that invocationBody sends for mail.read.
    r.Items.push_back(mailResultItem{7, 9, "2025-03-01T10:00:00Z", true, 1});
    return r;
  }
  // Accepts all credentials, so a wrong password shows up in Read and not here.
  Status Validate(const AdapterContext&, const mailPolicy&, std::string_view) const override {
    return Status::success();
  }
};

// Both ids derive from n: 1 gives hexID(1) for the operation and hexID(1001) for the task, so
// small values of n never collide. extra is spliced in unescaped before the closing brace and must
// therefore begin with a comma, unless it is empty.
std::string invocationBody(const std::string& action, int n, const std::string& extra = "") {
  std::string body = "{\"id\":\"" + hexID(n) + "\",\"task_id\":\"" + hexID(1000 + n) +
                     "\",\"thread_id\":\"thread-1\",\"runtime_id\":\"runtime-1\",\"action\":\"" + action + "\"";
  if (action.starts_with("mail.")) {
    body += ",\"query\":{\"from\":\"boss@example.test\",\"since\":\"2025-01-01\",\"before\":\"2025-02-01\",\"limit\":10";
    if (action == "mail.read") body += ",\"uid\":7,\"uid_validity\":9";
    body += "}";
  }
  return body + extra + "}";
}

// Leaves out owner, conversation and provider; the broker resolves the service of this
// single-owner host from the id alone.
std::string referenceBody(int n) { return "{\"id\":\"" + hexID(n) + "\"}"; }

// A running broker over an enrolled credential host of an in-process
// service.
class CredentialBrokerTest : public ::testing::Test {
 public:
  explicit CredentialBrokerTest(ProtectedHostOptions options = {})
      : host(svc.url(), svc.createInvitation(), std::move(options)) {
    tokenFile = writePrivate("token", tokenText() + "\n");
  }
  // The serving thread uses this fixture, so it must end before the members go. Without the cancel
  // in stop, destroying the future would wait for a broker that nobody ends.
  ~CredentialBrokerTest() override { (void)stop(); }

  // Mode 0600 matters for the token file: the broker refuses one that others can read.
  std::string writePrivate(const std::string& name, const std::string& bytes) {
    std::string path = tmp.sub(name);
    writeFileOrDie(path, bytes);
#ifndef _WIN32
    ::chmod(path.c_str(), 0600);
#endif
    return path;
  }

  // Success means the broker is listening and still running; an error is its refusal to start,
  // with nothing left to stop.
  Status startWith(const std::string& listen, const std::string& token, credentialBrokerOptions options = {}) {
    ctx = std::make_shared<CancelToken>();
    // Shared because a std::function must be copyable and a promise is not. The local copy also
    // keeps the promise alive after a refusal, so portReady then simply never becomes ready.
    auto port = std::make_shared<std::promise<uint16_t>>();
    auto portReady = port->get_future();
    if (!options.mail) options.mail = mail;
    // Pushes the first maintenance pass beyond the end of a test, so that only requests move
    // operations on. A test that wants passes sets another interval; an explicit 5000 ms is
    // replaced too.
    if (options.maintenanceInterval == 5000ms) options.maintenanceInterval = 1h;
    options.listening = [port, this](uint16_t p, const std::shared_ptr<credentialService>& r) {
      // Stored before the port is published: the future's hand-over is what makes root visible to
      // the test thread.
      root = r;
      port->set_value(p);
    };
    // Copies listen, token and options, since the broker outlives this call and the caller's
    // strings. Only the fixture's members are reached through this.
    serving = std::async(std::launch::async, [=, this] {
      return serveCredentialBrokerReady(ctx, Client::make(host.profile).value(), host.dir, listen, token,
                                        [this] { ++readyCalls; }, options);
    });
    // Watches both outcomes in turn. Waiting for the port alone would hang on a refusal, and
    // waiting for the end alone would hang on a broker that serves.
    for (;;) {
      if (portReady.wait_for(5ms) == std::future_status::ready) {
        brokerPort = portReady.get();
        return Status();
      }
      // get empties the future, so a later stop finds nothing to end and returns success.
      if (serving.wait_for(0s) == std::future_status::ready) return serving.get();
    }
  }
  // Port 0 lets the system pick a free port, which the listening callback reports.
  void start(credentialBrokerOptions options = {}) { ASSERT_TRUE(startWith("127.0.0.1:0", tokenFile, options).ok()); }
  // May be called repeatedly: get invalidates the future, so the destructor's call after a test's
  // own stop does nothing. The result is what the broker returned, which is success when the
  // cancel ended it.
  Status stop() {
    if (!serving.valid()) return Status();
    ctx->cancel();
    return serving.get();
  }

  // Without an authorization argument the right Bearer header is sent; an empty string is sent as
  // an empty value, which is a different case. No body also means no Content-Type.
  http::Response call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                      std::optional<std::string> authorization = std::nullopt,
                      std::vector<http::Header> extra = {}) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(brokerPort) + path;
    req.headers.push_back({"Authorization", authorization.value_or("Bearer " + tokenText())});
    for (auto& h : extra) req.headers.push_back(h);
    if (body) {
      req.body = *body;
      req.headers.push_back({"Content-Type", "application/json"});
    }
    req.timeout = 20s;
    auto res = http::perform(req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    // A transport failure is recorded by the expectation above and yields a default response, so
    // callers can go on without checking a Result.
    return res.ok() ? *res : http::Response{};
  }
  json::Value answer(const http::Response& r) {
    auto v = json::parse(r.body);
    return v.ok() ? *v : json::Value();
  }

  // Starts n through the broker, approves it and fills the form when asked.
  json::Value runApproved(const std::string& action, int n, bool save = true) {
    http::Response begun = call("POST", "/v1/operations/start", invocationBody(action, n));
    EXPECT_EQ(begun.status, 200) << begun.body;
    host.decide(hexID(n));
    // start already names the form when no credential is saved. An empty id means a saved
    // credential will be used and there is nothing to fill in.
    const std::string form = str(answer(begun), "credential_request_id");
    if (!form.empty()) host.submit(form, "alice", kPassword, save);
    // This one status request carries the approved operation through the mail read to its final
    // state, since no maintenance pass runs in between.
    http::Response done = call("POST", "/v1/operations/status", referenceBody(n));
    EXPECT_EQ(done.status, 200) << done.body;
    return answer(done);
  }

  // Order matters: host is built from the URL and invitation of svc, so svc must be constructed
  // before it and destroyed after it.
  LocalService svc;
  ProtectedHost host;
  aq::testing::TempDir tmp;
  std::string tokenFile;
  // Shared with the broker's options, so a test can read the count and change the delay while the
  // broker runs.
  std::shared_ptr<CountingMail> mail = std::make_shared<CountingMail>();
  std::shared_ptr<CancelToken> ctx;
  std::future<Status> serving;
  uint16_t brokerPort = 0;
  // Keeps the service object alive after the broker has ended, so its memory can still be
  // inspected.
  std::shared_ptr<credentialService> root;
  std::atomic<int> readyCalls{0};
};

// Each refusal to start must look the same to the caller, whatever caused it. The assertion comes
// first because an error can be read only from a failed status.
void expectOpaque(const Status& s, const std::string& what) {
  ASSERT_FALSE(s.ok()) << what;
  EXPECT_TRUE(s.error().is(kErrSecureInputUnavailable)) << what << ": " << s.error().message();
}

TEST(CredentialBrokerAnswer, EscapesSortsMapKeysAndEndsWithANewline) {
  json::Value v = json::Value::object();
  // The two escaped byte groups are U+2028 and U+2029 in UTF-8. "z" is set before "a" so that the
  // sorted output differs from the insertion order.
  v.set("z", "<a&b>\xE2\x80\xA8\xE2\x80\xA9");
  v.set("a", 1);
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  json::Value record = json::Value::object();
  record.set("map", json::toJSON(m));
  LoopbackResponse r = credentialResponse(201, v);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"a\":1,\"z\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\"}\n");
  // A map is not a json::Value, so this goes through the template overload and its toJSON.
  EXPECT_EQ(credentialResponse(200, m).body, "{\"a\":1,\"b\":2}\n");
  bool typed = false, uncached = false;
  for (const auto& [name, value] : r.headers) {
    typed = typed || (name == "Content-Type" && value == "application/json");
    uncached = uncached || (name == "Cache-Control" && value == "no-store");
  }
  EXPECT_TRUE(typed && uncached);
}

TEST(CredentialBrokerProvider, OnlyTheMailAndWebActionsNameOne) {
  EXPECT_EQ(inferredProvider("mail.search"), "imap");
  EXPECT_EQ(inferredProvider("mail.read"), "imap");
  EXPECT_EQ(inferredProvider("web.login"), "plumora-web");
  EXPECT_EQ(inferredProvider("file.delete"), "");
  // The match is case-sensitive, so a capital letter turns a mail action into an unknown one.
  EXPECT_EQ(inferredProvider("Mail.search"), "");
}

TEST(CredentialBrokerCapabilities, FollowTheHostConfiguration) {
  credentialHostConfig mailHost;
  mailHost.host_id = "h";
  mailHost.owner_id = "o";
  mailHost.conversation_id = "c";
  // Given out of order and with paths: the answer must list the names sorted and never reveal the
  // paths.
  mailHost.protected_files = {{"zeta", "/z"}, {"Alpha", "/a"}, {"beta", "/b"}};
  credentialHostConfig webHost;
  // A website alone turns the host into one that offers web.login and no mail action.
  webHost.website = std::string(websiteBaseURL());
  credentialHostConfig multi;
  multi.multi_user = true;
  const struct {
    const char* name;
    const credentialHostConfig& config;
    std::string want;
  } cases[] = {
      {"mail host with files", mailHost,
       R"({"actions":["mail.search","mail.read","file.delete"],"conversation_id":"c","host_id":"h",)"
       R"("mail_output_policy":"metadata-only-v1","multi_user":false,"native_auth":{"native_auth_types":[],)"
       R"("platform":"windows","reason":"No verified native authentication adapter is installed; complete the )"
       R"(original OS challenge locally.","remote_secret_entry":false,"state":"local_presence_required"},)"
       R"("owner_id":"o","protected_files":["Alpha","beta","zeta"],"protocol_version":1,)"
       R"("scopes":["once","session","persistent"],"website":""})"},
      {"website host without files", webHost, ""},
      {"multi-user host", multi, ""},
  };
  for (const auto& c : cases) {
    json::Value doc = credentialCapabilities(c.config);
    // An empty want skips the comparison of the whole document; those hosts are checked member by
    // member after the loop.
    if (!c.want.empty()) {
      EXPECT_EQ(json::write(doc), c.want) << c.name;
    }
  }
  json::Value web = credentialCapabilities(webHost);
  EXPECT_EQ(json::write(*web.find("actions")), "[\"web.login\"]");
  EXPECT_EQ(json::write(*web.find("protected_files")), "[]");
  EXPECT_EQ(str(web, "website"), websiteBaseURL());
  json::Value m = credentialCapabilities(multi);
  EXPECT_TRUE(m.find("multi_user")->asBool());
}

TEST_F(CredentialBrokerTest, TheTokenFileAndTheListenAddressDecideTheStart) {
  const std::string token = tokenText();
  // The text must be base64url without padding that decodes to exactly 32 bytes; a final newline
  // is allowed. The last case is a valid token filled up with newlines to 257 bytes.
  const struct {
    const char* name;
    std::string content;
    bool ok;
  } tokens[] = {
      {"with a newline", token + "\n", true},
      {"31 bytes", base64UrlEncode(std::string(31, 'a')), false},
      {"33 bytes", base64UrlEncode(std::string(33, 'a')), false},
      {"padded", base64Encode(std::string(32, 'a')), false},
      {"257 bytes", token + std::string(257 - token.size(), '\n'), false},
  };
  int started = 0;
  for (const auto& c : tokens) {
    Status s = startWith("127.0.0.1:0", writePrivate(std::string("t-") + c.name, c.content));
    started += s.ok() ? 1 : 0;
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    if (!s.ok()) expectOpaque(s, c.name);
    // Also right after a refusal, where startWith has already consumed the result and stop has
    // nothing to do.
    EXPECT_TRUE(stop().ok()) << c.name;
  }
#ifndef _WIN32
  std::string shared = writePrivate("shared", token);
  ::chmod(shared.c_str(), 0644);
  // The content is a valid token, so only the file's mode can cause this refusal.
  expectOpaque(startWith("127.0.0.1:0", shared), "readable by others");
#endif
  expectOpaque(startWith("127.0.0.1:0", "token"), "relative");

  // The address must be a literal loopback one: a host name is refused even if it resolves to
  // loopback, and so is the wildcard address.
  const struct {
    const char* listen;
    bool ok;
  } addresses[] = {{"localhost:0", false}, {"127.0.0.1:0", true}, {"[::1]:0", true}, {"0.0.0.0:0", false}};
  for (const auto& c : addresses) {
    Status s = startWith(c.listen, tokenFile);
    started += s.ok() ? 1 : 0;
    // A machine without IPv6 loopback cannot listen there; the address
    // itself was still accepted when the refusal is not immediate.
    if (std::string(c.listen) == "[::1]:0" && !s.ok()) {
      EXPECT_TRUE(parseLoopbackListen(c.listen).ok());
      continue;
    }
    EXPECT_EQ(s.ok(), c.ok) << c.listen;
    EXPECT_TRUE(stop().ok()) << c.listen;
  }
  // Counts both loops: ready runs once per broker that served and never for a refusal. Each run
  // was collected first, so no increment is still to come.
  EXPECT_EQ(readyCalls.load(), started) << "ready once each broker serves";
}

// Breaks one condition at a time and restores it before the next, so each refusal has a single
// cause. The start at the end shows that the restored host works.
TEST_F(CredentialBrokerTest, TheHostMustBeVerifiedWithAPrivateVaultAndASigningKey) {
  const std::string file = platform::joinPath(host.dir, kCredentialHostFile);
  credentialHostConfig unverified = host.config;
  unverified.isolation_verified = false;
  writeFileOrDie(file, json::encode(unverified));
  // Set after each rewrite so that the file's permissions cannot be what the broker refuses.
  ASSERT_TRUE(platform::setPrivateAccess(file).ok());
  expectOpaque(startWith("127.0.0.1:0", tokenFile), "isolation not verified");

  writeFileOrDie(file, json::encode(host.config));
  ASSERT_TRUE(platform::setPrivateAccess(file).ok());
#ifndef _WIN32
  ASSERT_EQ(::chmod(host.vault.c_str(), 0755), 0);
  expectOpaque(startWith("127.0.0.1:0", tokenFile), "vault readable by others");
  ASSERT_EQ(::chmod(host.vault.c_str(), 0700), 0);
#endif
  const std::string key = platform::joinPath(host.dir, kHostSigningKeyFile);
  // Kept in memory so the same key can be put back for the final start.
  auto saved = platform::readFile(key);
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(platform::removeFile(key).ok());
  expectOpaque(startWith("127.0.0.1:0", tokenFile), "no signing key");
  writeFileOrDie(key, *saved);
  ASSERT_TRUE(platform::setPrivateAccess(key).ok());
  EXPECT_TRUE(startWith("127.0.0.1:0", tokenFile).ok());
}

TEST_F(CredentialBrokerTest, ASecondBrokerForTheProfileIsRefusedAtOnce) {
  start();
  const auto before = std::chrono::steady_clock::now();
  // Runs on the test thread with a token that nobody cancels, so the call can return only by being
  // refused.
  Status second = serveCredentialBrokerReady(std::make_shared<CancelToken>(), Client::make(host.profile).value(),
                                             host.dir, "127.0.0.1:0", tokenFile, nullptr);
  expectOpaque(second, "second broker");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(stop().ok());
  // Stopping the first broker frees the profile for a new one.
  start();
}

TEST_F(CredentialBrokerTest, TheGuardComesBeforeEveryRoute) {
  start();
  const std::string token = tokenText();
  EXPECT_EQ(call("GET", "/v1/capabilities", std::nullopt, token).status, 200) << "the bare token";
  EXPECT_EQ(call("GET", "/v1/capabilities").status, 200) << "Bearer and the token";
  // Swaps the last character for a different one of the same length: a token ending in "a" gets
  // "b", any other ending gets "a".
  const std::string wrongByte = "Bearer " + token.substr(0, token.size() - 1) + (token.back() == 'a' ? "b" : "a");
  for (const std::string& auth :
       {std::string(), "bearer " + token, "Bearer  " + token, "Bearer " + token + "x", wrongByte, std::string("Bearer ")}) {
    for (const char* path : {"/v1/capabilities", "/v1/operations/status", "/no/such/path"}) {
      // Index 4 is the first letter after "/v1/": "o" for the operations path, which needs POST,
      // "c" for capabilities. For "/no/such/path" it is "s", so that one is a GET too.
      http::Response r = call(path[4] == 'o' ? "POST" : "GET", path, std::string("{}"), auth);
      // Also for a path that does not exist: without the token a caller cannot learn which routes
      // there are.
      EXPECT_EQ(r.status, 401) << auth << " " << path;
      EXPECT_EQ(r.body, kUnauthorized);
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    }
  }
  // The right token from a web page.
  http::Response page = call("GET", "/v1/capabilities", std::nullopt, std::nullopt, {{"Origin", "http://evil.test"}});
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.body, kUnauthorized);
  // An empty Origin counts as none.
  EXPECT_EQ(call("GET", "/v1/capabilities", std::nullopt, std::nullopt, {{"Origin", ""}}).status, 200);
  // Past the guard, the server's own answers.
  EXPECT_EQ(call("GET", "/no/such/path").status, 404);
  // A known path with the wrong method is 405, while an unknown path is 404.
  EXPECT_EQ(call("GET", "/v1/operations/start").status, 405);
  EXPECT_EQ(call("POST", "/v1/capabilities", std::string("{}")).status, 405);
  http::Response head = call("HEAD", "/v1/capabilities");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(CredentialBrokerTest, CapabilitiesOfTheMailHost) {
  start();
  http::Response r = call("GET", "/v1/capabilities");
  ASSERT_EQ(r.status, 200);
  // Compares with the answer built directly from the host's configuration; the literal list of
  // actions below does not depend on those functions.
  EXPECT_EQ(r.body, credentialResponse(200, credentialCapabilities(host.config)).body);
  json::Value doc = answer(r);
  // No file.delete here, unlike the host with protected files above.
  EXPECT_EQ(json::write(*doc.find("actions")), "[\"mail.search\",\"mail.read\"]");
  EXPECT_EQ(str(doc, "host_id"), host.config.host_id);
}

TEST_F(CredentialBrokerTest, BadBodiesAndMismatchedProvidersAre409) {
  start();
  // The start cases reuse id 1, so the journal check after the loop covers them together.
  const std::string good = invocationBody("mail.search", 1);
  const struct {
    const char* name;
    std::string path;
    std::string body;
  } cases[] = {
      {"undeclared member", "/v1/operations/start", invocationBody("mail.search", 1, ",\"x\":1")},
      {"second value", "/v1/operations/start", good + good},
      {"8,194 bytes", "/v1/operations/start", good + std::string(8194 - good.size(), ' ')},
      {"empty", "/v1/operations/start", ""},
      {"syntax error", "/v1/operations/start", "{\"id\":"},
      {"read with the website's provider", "/v1/operations/start",
       invocationBody("mail.read", 1, ",\"provider\":\"plumora-web\"")},
      {"file.delete with a provider", "/v1/operations/start",
       invocationBody("file.delete", 1, ",\"file_id\":\"f\",\"provider\":\"imap\"")},
      {"another owner", "/v1/operations/start",
       invocationBody("mail.search", 1, ",\"owner_id\":\"" + hexID(77) + "\"")},
      {"unknown operation", "/v1/operations/status", referenceBody(55)},
      {"reference with an undeclared member", "/v1/operations/status", "{\"id\":\"" + hexID(1) + "\",\"x\":1}"},
      {"cancel of an unknown operation", "/v1/operations/cancel", referenceBody(55)},
      {"renew of an unknown operation", "/v1/operations/renew", referenceBody(55)},
  };
  for (const auto& c : cases) {
    http::Response r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 409) << c.name;
    EXPECT_EQ(r.body, kUnavailable) << c.name;
  }
  // Nothing of those reached the journal; an 8,193-byte body is still read.
  EXPECT_TRUE(host.journal(hexID(1)).isNull());
  // Trailing spaces keep the JSON valid, so between this body and the refused one of 8,194 bytes
  // only the length differs. Id 1 is still free because the refused starts left no journal.
  http::Response exact = call("POST", "/v1/operations/start", good + std::string(8193 - good.size(), ' '));
  EXPECT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(str(answer(exact), "state"), "awaiting_authorization");
}

TEST_F(CredentialBrokerTest, ASearchRunsThroughStatusAndTheSecondNeedsNoForm) {
  start();
  json::Value done = runApproved("mail.search", 1);
  EXPECT_EQ(str(done, "state"), "succeeded");
  ASSERT_NE(done.find("mail_result"), nullptr);
  // The result may carry metadata about a message but not its subject.
  EXPECT_EQ(json::write(*done.find("mail_result")->find("items")).find("subject"), std::string::npos);
  // Settled: a status answers from the journal without running again.
  EXPECT_EQ(str(answer(call("POST", "/v1/operations/status", referenceBody(1))), "state"), "succeeded");
  http::Response second = call("POST", "/v1/operations/start", invocationBody("mail.search", 2));
  // runApproved saved the credential of the first search, so the second needs only the approval.
  EXPECT_EQ(str(answer(second), "credential_request_id"), "");
  host.decide(hexID(2));
  EXPECT_EQ(str(answer(call("POST", "/v1/operations/status", referenceBody(2))), "state"), "succeeded");
  // One read for each operation: the repeated status of the first did not reach the adapter.
  EXPECT_EQ(mail->reads.load(), 2);
  EXPECT_EQ(host.everything().find(kPassword), std::string::npos);
}

TEST_F(CredentialBrokerTest, CancelSettlesLocallyOnlyAfterTheServiceClosedTheSession) {
  start();
  http::Response begun = call("POST", "/v1/operations/start", invocationBody("mail.search", 3));
  ASSERT_EQ(begun.status, 200);
  const std::string session = str(answer(begun), "authorization_session_id");
  // The service loses the close: nothing changes here, and the cancel may
  // be repeated.
  host.fail("POST", "/v1/authorization-sessions/" + session + "/close", 500);
  // The injected failure applies to one close, so this cancel is refused and the identical one
  // below succeeds. Settling the journal first would leave a session open at the service that the
  // host already calls cancelled.
  EXPECT_EQ(call("POST", "/v1/operations/cancel", referenceBody(3)).status, 409);
  EXPECT_EQ(str(host.journal(hexID(3)), "state"), "awaiting_authorization");
  http::Response cancelled = call("POST", "/v1/operations/cancel", referenceBody(3));
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(str(answer(cancelled), "state"), "cancelled");
  json::Value journal = host.journal(hexID(3));
  EXPECT_EQ(str(journal, "state"), "cancelled");
  // Either form counts as erased: the member left out or empty.
  EXPECT_TRUE(journal.find("private_key") == nullptr || str(journal, "private_key").empty());
  EXPECT_EQ(str(*host.state().find("sessions")->find(session), "state"), "closed");

  // An operation that ran and reported keeps its state.
  json::Value ran = runApproved("mail.search", 4);
  ASSERT_EQ(str(ran, "state"), "succeeded");
  http::Response after = call("POST", "/v1/operations/cancel", referenceBody(4));
  ASSERT_EQ(after.status, 200);
  // Cancelling a settled operation is no error; it answers with the state already reached and does
  // not overwrite it.
  EXPECT_EQ(str(answer(after), "state"), "succeeded");
  EXPECT_EQ(str(host.journal(hexID(4)), "state"), "succeeded");
}

TEST_F(CredentialBrokerTest, CancelOfAnOperationAwaitingItsFormErasesTheFormKey) {
  start();
  http::Response begun = call("POST", "/v1/operations/start", invocationBody("mail.search", 5));
  ASSERT_EQ(begun.status, 200);
  host.decide(hexID(5));
  // After the approval this status moves the operation on to its open form. The key checks before
  // and after the cancel belong together: the first proves that there was a key to erase.
  json::Value waiting = answer(call("POST", "/v1/operations/status", referenceBody(5)));
  ASSERT_FALSE(str(waiting, "credential_request_id").empty());
  ASSERT_FALSE(str(host.journal(hexID(5)), "private_key").empty()) << "the form key is held while the form is open";
  http::Response cancelled = call("POST", "/v1/operations/cancel", referenceBody(5));
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(str(answer(cancelled), "state"), "cancelled");
  EXPECT_EQ(str(host.journal(hexID(5)), "private_key"), "");
}

TEST_F(CredentialBrokerTest, RenewExtendsTheSessionAndChangesNothingHere) {
  start();
  http::Response begun = call("POST", "/v1/operations/start", invocationBody("mail.search", 6));
  ASSERT_EQ(begun.status, 200);
  const std::string session = str(answer(begun), "authorization_session_id");
  // Reads the raw file rather than parsed members, so the comparison catches each changed byte.
  auto journalText = [&] { return platform::readFile(platform::joinPath(host.dir, "authorization-" + hexID(6) + ".json")); };
  auto before = journalText();
  ASSERT_TRUE(before.ok());
  http::Response renewed = call("POST", "/v1/operations/renew", referenceBody(6));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(str(answer(renewed), "state"), "awaiting_authorization");
  auto after = journalText();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
  // The service refuses a renew of a closed session: 409.
  ASSERT_EQ(call("POST", "/v1/operations/cancel", referenceBody(6)).status, 200);
  // The cancel above closed the session at the service, which then has nothing left to extend.
  EXPECT_EQ(call("POST", "/v1/operations/renew", referenceBody(6)).status, 409);
  (void)session;
}

TEST_F(CredentialBrokerTest, MaintenanceRunsOnItsTickerAndAnUnsavedCredentialDiesWithTheBroker) {
  credentialBrokerOptions options;
  // Differs from the 5000 ms default, so startWith leaves it as it is.
  options.maintenanceInterval = 50ms;
  start(options);
  http::Response begun = call("POST", "/v1/operations/start", invocationBody("mail.search", 8));
  host.decide(hexID(8));
  json::Value waiting = answer(call("POST", "/v1/operations/status", referenceBody(8)));
  const std::string form = str(waiting, "credential_request_id");
  ASSERT_FALSE(form.empty());
  // Unsaved, and its completion lost: the credential stays in memory only.
  host.submit(form, "alice", kPassword, false);
  host.fail("POST", "/v1/credential-inputs/" + form + "/complete");
  (void)call("POST", "/v1/operations/status", referenceBody(8));
  ASSERT_NE(root, nullptr);
  {
    // The broker is still running and may use the map from its own threads, so it is read under
    // the service's lock.
    MutexLock lock(root->mu);
    EXPECT_EQ(root->ephemeral.size(), 1u);
  }
  std::this_thread::sleep_for(200ms);  // a few maintenance passes run beside the API
  EXPECT_EQ(call("GET", "/v1/capabilities").status, 200);
  EXPECT_TRUE(stop().ok());
  {
    // The fixture's pointer has kept the service alive, so an empty map here comes from an
    // explicit wipe and not from destruction.
    MutexLock lock(root->mu);
    EXPECT_TRUE(root->ephemeral.empty()) << "wiped on the way out";
  }
  (void)begun;
}

TEST_F(CredentialBrokerTest, AnInterruptLetsARequestInFlightFinishForUpTo5Seconds) {
  start();
  (void)runApproved("mail.search", 9);  // the credential is saved
  // Set after the first search, so only the second read takes 1.5 s.
  mail->delayMs = 1500;
  ASSERT_EQ(call("POST", "/v1/operations/start", invocationBody("mail.search", 12)).status, 200);
  host.decide(hexID(12));
  // The request blocks until the read ends, so it needs its own thread while this one waits for
  // the second read to begin and then stops the broker.
  auto inFlight = std::async(std::launch::async, [this] { return call("POST", "/v1/operations/status", referenceBody(12)); });
  while (mail->reads.load() < 2) std::this_thread::sleep_for(5ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop().ok());
  const auto took = std::chrono::steady_clock::now() - before;
  http::Response finished = inFlight.get();
  EXPECT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(str(answer(finished), "state"), "succeeded");
  // The read sleeps 1.5 s after being counted. The bound of 1 s leaves half a second for the
  // polling and the start of the clock, and the upper bound is the default stopGrace.
  EXPECT_GE(took, 1s) << "the broker waited for the read";
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace aq::credentials
