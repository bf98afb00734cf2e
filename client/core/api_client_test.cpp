/*
 * Checks the client from its plain text functions up to whole exchanges with a local test server.
 * The URL and error-code tables need no network. The request tests register handlers, send through
 * a Client, then compare the answer or the requests the server recorded, which also proves when
 * nothing was sent. The last group ties clients to a cancellation context and ends it before or
 * during an exchange.
 */
#include "client/core/api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/support/test_server.h"
#include "testing/support/transfer_fixtures.h"

namespace aq {
namespace {

TEST(ValidateServer, AcceptsAndCanonicalises) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The scheme comes out in lower case, an explicit port is kept and IPv6 brackets survive. Plain
  // HTTP is accepted for localhost, ::1 and addresses starting with 127, not just for 127.0.0.1.
  const std::vector<Case> cases = {
      {"https://example.com", "https://example.com"},
      {"https://example.com///", "https://example.com"},
      {"https://example.com/base/path//", "https://example.com/base/path"},
      {"HTTPS://example.com:8443/x/", "https://example.com:8443/x"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.255.3.4", "http://127.255.3.4"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    auto r = validateServer(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ValidateServer, Refuses) {
  const std::string invalid = "invalid server URL";
  const std::string https = "server requires HTTPS (HTTP is allowed only on loopback)";
  struct Case {
    std::string in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@example.com", invalid},
      {"https://user@example.com", invalid},
      {"https://example.com/?q=1", invalid},
      {"https://example.com/#frag", invalid},
      {"https://", invalid},
      {"https:///path", invalid},
      {"not a url", invalid},
      {"", invalid},
      {"http://example.com", https},
      {"http://10.0.0.1", https},
      {"http://localhost.example.com", https},
      {"http://128.0.0.1", https},
      {"ftp://example.com", https},
      {"file://host/x", https},
  };
  for (const auto& c : cases) {
    auto r = validateServer(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

TEST(ServiceErrorCode, BoundsAndReplacements) {
  struct Case {
    std::string body;
    std::string code;
  };
  // There are three outcomes: the code itself, request_failed for a string that cannot be a code,
  // and empty when no string is found. A numeric code belongs to the last group. The entries of 80
  // and 81 letters mark the length limit.
  const std::vector<Case> cases = {
      {R"({"error":{"code":"not_found"}})", "not_found"},
      {"{\"error\":{\"code\":\"" + std::string(80, 'a') + "\"}}", std::string(80, 'a')},
      {"{\"error\":{\"code\":\"" + std::string(81, 'a') + "\"}}", "request_failed"},
      {R"({"error":{"code":"has space"}})", "request_failed"},
      {R"({"error":{"code":"line\nfeed"}})", "request_failed"},
      {R"({"error":{"code":7}})", ""},
      {R"({"error":"flat"})", ""},
      {"<html>oops</html>", ""},
      {"", ""},
      {R"({"error":{"code":"first"}} trailing garbage)", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceErrorCode(c.body), c.code) << c.body;
}

}  // namespace
}  // namespace aq

#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::Reply;
using aq::testing::TestServer;

// Sets the token and both ids, so the identity headers are sent. Their values are distinct, which
// exposes a header filled from the wrong field.
Profile enrolledProfile(const std::string& server) {
  Profile p;
  p.ServerURL = server;
  p.Token = "tok-secret-123";
  p.DeviceID = "device-abc";
  p.InstanceID = "instance-def";
  return p;
}

TEST(ClientRequest, SendsIdentityHeadersAndBasePath) {
  TestServer server;
  // The handler answers only at the joined path, so the call succeeds only if the base path is
  // kept and its two trailing slashes are removed.
  server.on("POST", "/base/v1/things", [](const auto&) { return Reply::json(200, R"({"ok":true})"); });
  auto client = newClient(enrolledProfile(server.url() + "/base//"));
  ASSERT_TRUE(client.ok()) << client.error().message();
  json::Value body = json::Value::object();
  body.set("html", "<b>&</b>");
  json::Value answer;
  ASSERT_TRUE(client->json("POST", "/v1/things", &body, &answer).ok());
  EXPECT_EQ(json::write(answer), R"({"ok":true})");
  auto reqs = server.requests();
  // Has to be fatal: the next line indexes the list, which would be empty if nothing had arrived.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.path, "/base/v1/things");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-secret-123");
  EXPECT_EQ(r.header("X-Device-ID"), "device-abc");
  EXPECT_EQ(r.header("X-Instance-ID"), "instance-def");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), std::string("agent-quorvel-client/") + kClientVersion);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The request body keeps the writer's default HTML escaping.
  EXPECT_EQ(r.body, R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})");
}

TEST(ClientRequest, NoIdentityHeadersWithoutToken) {
  TestServer server;
  server.on("GET", "/.well-known/agent-quorvel.json", [](const auto&) { return Reply::json(200, "{}"); });
  Profile p;
  p.ServerURL = server.url();
  // Given on purpose without a token, to show that an id alone is not sent.
  p.DeviceID = "device-abc";
  auto client = newClient(p);
  ASSERT_TRUE(client.ok());
  json::Value doc;
  ASSERT_TRUE(client->json("GET", "/.well-known/agent-quorvel.json", nullptr, &doc).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
  EXPECT_FALSE(reqs[0].headers.has("X-Device-ID"));
  EXPECT_FALSE(reqs[0].headers.has("X-Instance-ID"));
  // Every request through json carries the JSON content type, a GET without a body too.
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST(ClientRequest, InvalidPathsSendNothing) {
  TestServer server;
  auto client = newClient(enrolledProfile(server.url()));
  ASSERT_TRUE(client.ok());
  // Each path breaks one rule or more: empty, no leading slash, two leading slashes, a backslash,
  // or two dots. The dots count inside a name and in the query as well, not only as a path
  // segment.
  for (std::string path : {"", "v1/x", "//evil.example/x", "/v1/a\\b", "/v1/a..b", "/v1/x?q=..",
                           "/v1/../admin"}) {
    auto r = client->request("GET", path, std::nullopt, "");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().is(kErrInvalidAPIPath)) << path;
  }
  // An error alone would not prove this; the server's record shows that the paths were refused
  // before sending.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientRequest, ErrorAnswersBecomeAPIErrors) {
  TestServer server;
  server.on("GET", "/v1/missing", [](const auto&) {
    return Reply::json(404, R"({"error":{"code":"not_found","message":"x"}})");
  });
  server.on("GET", "/v1/html", [](const auto&) { return Reply::text(502, "<html>bad gateway</html>"); });
  // The 70000 spaces exceed the limit of 65536 bytes, so the part that is examined is blank. The
  // status is still reported, with an empty code.
  server.on("GET", "/v1/huge-error", [](const auto&) {
    // The code lies beyond the first 64 KiB, so it must not be read.
    return Reply::json(500, std::string(70000, ' ') + R"({"error":{"code":"late"}})");
  });
  auto client = newClient(enrolledProfile(server.url()));
  ASSERT_TRUE(client.ok());
  struct Case {
    std::string path;
    std::string text;
  };
  for (const Case& c : {Case{"/v1/missing", "API 404: not_found"}, Case{"/v1/html", "API 502: "},
                        Case{"/v1/huge-error", "API 500: "}}) {
    json::Value v;
    Status st = client->json("GET", c.path, nullptr, &v);
    ASSERT_FALSE(st.ok());
    const Error* api = st.error().find(Error::Kind::Api);
    ASSERT_NE(api, nullptr) << c.path;
    EXPECT_EQ(st.error().message(), c.text);
    // The token was part of each request, so its absence from the error text is checked for each
    // kind of answer.
    EXPECT_EQ(st.error().message().find("tok-secret"), std::string::npos);
  }
}

TEST(ClientRequest, TransportFailuresAreOneFixedError) {
  TestServer server;
  // Following this redirect would carry the request to another host, so it has to count as a
  // transport failure and not as an API error with status 302.
  server.on("GET", "/v1/redirect", [](const auto&) {
    Reply r;
    r.status = 302;
    r.headers.add("Location", "https://elsewhere.example/steal");
    return r;
  });
  server.on("GET", "/v1/slow", [](const auto&) {
    Reply r = Reply::json(200, "{}");
    // Far above the 200 ms the copied client allows below, so the time-out strikes before the
    // answer comes.
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  auto client = newClient(enrolledProfile(server.url()));
  ASSERT_TRUE(client.ok());
  json::Value v;
  Status redirect = client->json("GET", "/v1/redirect", nullptr, &v);
  ASSERT_FALSE(redirect.ok());
  EXPECT_TRUE(redirect.error().is(kErrServiceRequestFailed));
  EXPECT_EQ(redirect.error().message(),
            "service request failed (network, TLS, timeout, or redirect); no credential was logged");

  Status slow = client->withTimeout(std::chrono::milliseconds(200)).json("GET", "/v1/slow", nullptr, &v);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().is(kErrServiceRequestFailed));

  // The address is saved before the server stops. Afterwards nothing listens there and the
  // connection fails.
  std::string closed = server.url();
  server.stop();
  // Making a client only checks the URL's text and contacts nobody, so it succeeds with the server
  // gone.
  auto gone = newClient(enrolledProfile(closed));
  ASSERT_TRUE(gone.ok());
  Status refused = gone->json("GET", "/v1/anything", nullptr, &v);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kErrServiceRequestFailed));
}

TEST(ClientRequest, AnswerDecoding) {
  TestServer server;
  // The same empty answer fails or passes depending on whether the caller asks for a value.
  server.on("GET", "/v1/empty", [](const auto&) { return Reply::json(204, ""); });
  server.on("GET", "/v1/two", [](const auto&) { return Reply::json(200, R"({"a":1} {"b":2})"); });
  server.on("GET", "/v1/huge", [](const auto&) {
    // One string value longer than the 16 MiB that are read.
    Reply r = Reply::json(200, "");
    // The text is 16 MiB plus 10 letters plus two quotes. Reading stops at 16 MiB, before the
    // closing quote, so the parser meets an unexpected end and no shortened string is returned.
    r.body = "\"" + std::string((16u << 20) + 10, 'x') + "\"";
    return r;
  });
  auto client = newClient(enrolledProfile(server.url()));
  ASSERT_TRUE(client.ok());
  json::Value v;
  Status empty = client->json("GET", "/v1/empty", nullptr, &v);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(json::kUnexpectedEnd));
  // Without a destination the same answer is fine.
  EXPECT_TRUE(client->json("GET", "/v1/empty", nullptr, nullptr).ok());

  // Only the first of the two values is taken, and the second causes no error.
  ASSERT_TRUE(client->json("GET", "/v1/two", nullptr, &v).ok());
  EXPECT_EQ(json::write(v), R"({"a":1})");

  Status huge = client->json("GET", "/v1/huge", nullptr, &v);
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(huge.error().is(json::kUnexpectedEnd));
}

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestServer;

Client clientFor(const std::string& url) { return testing::agentClient(url); }

// The server answers at once but then trickles its body for a long time, so
// only the reading of the answer is in flight when the context ends.
Reply trickle() {
  Reply r = Reply::json(200, "");
  // 600 pieces at 100 ms each make about a minute of answer. The counter is shared because copies
  // of the stream function must count down together.
  auto left = std::make_shared<int>(600);
  r.stream = [left]() -> std::optional<std::string> {
    // An empty optional ends the stream.
    if ((*left)-- <= 0) return std::nullopt;
    return std::string(" ");
  };
  r.chunkDelay = 100ms;
  return r;
}

// Covers both phases of an exchange: waiting for the answer to begin, and reading a body whose
// head has already arrived.
TEST(BindToContext, ContextEndAbortsRequestsInFlight) {
  TestServer server;
  server.on("GET", "/v1/slow-head", [](const auto&) {
    Reply r = Reply::json(200, "{}");
    r.delay = 60s;
    return r;
  });
  server.on("GET", "/v1/slow-body", [](const auto&) { return trickle(); });
  for (const char* path : {"/v1/slow-head", "/v1/slow-body"}) {
    // A new context for each path, since a cancelled one stays cancelled and would stop the second
    // request before it started.
    auto ctx = std::make_shared<CancelToken>();
    // The client's own time-out is far longer than the test may take.
    Client bound = bindToContext(clientFor(server.url()).withTimeout(120s), ctx);
    // The request below blocks this thread, so another one has to end the context. The 300 ms give
    // the request time to get under way.
    std::thread stopper([ctx] {
      std::this_thread::sleep_for(300ms);
      ctx->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    json::Value v;
    Status st = bound.json("GET", path, nullptr, &v);
    auto took = std::chrono::steady_clock::now() - start;
    // Must come before the assertions: a failed ASSERT returns at once, and destroying a thread
    // that was not joined ends the whole process.
    stopper.join();
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_TRUE(st.error().is(kErrServiceRequestFailed)) << path;
    // The server would take about 60 seconds and the client's time-out is 120, so finishing within
    // 20 can only come from the context.
    EXPECT_LT(took, 20s) << path;
  }
}

TEST(BindToContext, EndedContextSendsNothingAndOthersStayUnbound) {
  TestServer server;
  server.on("GET", "/v1/ok", [](const auto&) { return Reply::json(200, R"({"ok":true})"); });
  Client plain = clientFor(server.url());
  auto ctx = std::make_shared<CancelToken>();
  Client bound = bindToContext(plain, ctx);

  json::Value v;
  // The binding must not disturb a request while the context is still running.
  ASSERT_TRUE(bound.json("GET", "/v1/ok", nullptr, &v).ok());
  EXPECT_EQ(json::write(v), R"({"ok":true})");

  ctx->cancel();
  Status st = bound.json("GET", "/v1/ok", nullptr, &v);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrServiceRequestFailed));
  // Still one, from the first call: the request made after the end of the context did not reach
  // the server.
  EXPECT_EQ(server.requests().size(), 1u);
  // The copy it was made from is not bound.
  EXPECT_TRUE(plain.json("GET", "/v1/ok", nullptr, &v).ok());
}

TEST(BindToContext, WrapsTheClientsOwnTransportAndKeepsItsToken) {
  TestServer server;
  server.on("GET", "/v1/ok", [](const auto&) { return Reply::json(200, "{}"); });
  // Shared, because the transport is copied along with the client and the copies must add to one
  // count.
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto ownToken = std::make_shared<CancelToken>();
  Client base = clientFor(server.url())
                    .withCancel(ownToken)
                    .withTransport([sent](const http::Request& r) {
                      ++*sent;
                      return http::perform(r);
                    });
  auto ctx = std::make_shared<CancelToken>();
  Client bound = bindToContext(base, ctx);
  ASSERT_TRUE(bound.json("GET", "/v1/ok", nullptr, nullptr).ok());
  // Proves that the binding calls the client's own transport and does not replace it with
  // http::perform.
  EXPECT_EQ(sent->load(), 1);

  // The request's own cancellation still counts under the binding.
  ownToken->cancel();
  EXPECT_FALSE(bound.json("GET", "/v1/ok", nullptr, nullptr).ok());
  // Cancellation runs one way: the request's own token ends the request but leaves the context,
  // and whatever else is bound to it, running.
  EXPECT_FALSE(ctx->cancelled());
}

}  // namespace
}  // namespace aq
