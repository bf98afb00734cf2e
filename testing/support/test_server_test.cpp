/*
 * Checks the test server through real HTTP requests made with http::perform, and the path and
 * query helpers by direct calls. Most server tests start a server of their own on a free port,
 * register handlers, send requests and compare the answers with what the server recorded. They
 * cover routing, recording, connection reuse, failing handlers and shutdown with answers still
 * pending.
 */
#include "testing/support/test_server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "client/base/http.h"

namespace aq::testing {
namespace {

using namespace std::chrono_literals;

// Leaves the method at the request type's default; tests that need another one set it afterwards.
http::Request get(const TestServer& server, const std::string& target) {
  http::Request req;
  req.url = server.url() + target;
  return req;
}

TEST(TestServer, UnknownRoutesGetJsonNotFound) {
  TestServer server;
  server.on("GET", "/known", [](const ReceivedRequest&) { return Reply::text(200, "known"); });
  // Three ways to miss the one route: another path, another method, and a longer path, since an
  // exact route does not cover what lies below it.
  for (auto [method, target] : {std::pair{"GET", "/unknown"}, std::pair{"POST", "/known"},
                                std::pair{"GET", "/known/deeper?x=1"}}) {
    http::Request req = get(server, target);
    req.method = method;
    auto resp = http::perform(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 404) << method << " " << target;
    EXPECT_EQ(resp->body, R"({"error":{"code":"not_found"}})");
    EXPECT_EQ(resp->header("Content-Type"), "application/json");
  }
}

TEST(TestServer, RecordsRequestsInOrderWithTargetSplit) {
  TestServer server;
  server.on("GET", "/a", [](const ReceivedRequest&) { return Reply::text(200, "first"); });
  // The same method and path again: the later handler replaces the earlier one, which the body
  // "replaced" shows.
  server.on("GET", "/a", [](const ReceivedRequest&) { return Reply::text(200, "replaced"); });
  const std::string targets[] = {"/a?x=1&y=%20", "/b", "/a"};
  for (const auto& t : targets) ASSERT_TRUE(http::perform(get(server, t)).ok());
  auto again = http::perform(get(server, "/a"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, "replaced");

  auto seen = server.requests();
  // Three requests from the loop and one more after it. "/b" counts although no route matched it.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/a?x=1&y=%20");
  EXPECT_EQ(seen[0].path, "/a");
  // The query is stored as sent, so "%20" is still encoded here.
  EXPECT_EQ(seen[0].query, "x=1&y=%20");
  EXPECT_EQ(seen[1].path, "/b");
  EXPECT_EQ(seen[1].query, "");
  EXPECT_EQ(seen[2].target, "/a");
  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
}

TEST(TestServer, AnswersExpectContinueBeforeReadingTheBody) {
  TestServer server;
  server.on("PUT", "/up", [](const ReceivedRequest& r) { return Reply::text(200, "got " + r.body); });
  http::Request req = get(server, "/up");
  req.method = "PUT";
  req.headers = {{"Expect", "100-continue"}};
  req.body = std::string(100000, 'z');
  auto resp = http::perform(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  // The echo shows that the handler ran only after all 100000 bytes had arrived.
  EXPECT_EQ(resp->body, "got " + *req.body);
  // The interim answer's head is not part of the final answer.
  EXPECT_EQ(resp->header("Content-Type"), "text/plain");
}

TEST(TestServer, KeepsConnectionsAliveUnlessTheReplyCloses) {
  TestServer server;
  server.on("GET", "/keep", [](const ReceivedRequest&) { return Reply::text(200, "k"); });
  server.on("GET", "/close", [](const ReceivedRequest&) {
    Reply r = Reply::text(200, "c");
    r.close = true;
    return r;
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(http::perform(get(server, "/keep")).ok());
  // Five requests in sequence share one connection, as both sides keep it open.
  EXPECT_EQ(server.connections(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto resp = http::perform(get(server, "/close"));
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->header("Connection"), "close");
  }
  // The first closing answer still travels on the kept connection.
  EXPECT_EQ(server.connections(), 3u);
}

TEST(TestServer, ThrowingHandlerAnswers500) {
  TestServer server;
  // The return type is spelled out because a body that only throws would be deduced as void.
  server.on("GET", "/boom", [](const ReceivedRequest&) -> Reply { throw std::runtime_error("kaput"); });
  auto resp = http::perform(get(server, "/boom"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 500);
  EXPECT_NE(resp->body.find("kaput"), std::string::npos);
}

TEST(TestServer, StopDropsPendingAnswersWithoutHanging) {
  auto server = std::make_unique<TestServer>();
  // Two kinds of unfinished answer: this one waits on the timer before its head is sent, while
  // "/drip" has sent its head and streams without end.
  server->on("GET", "/slow", [](const ReceivedRequest&) {
    Reply r = Reply::text(200, "never");
    r.delay = 60s;
    return r;
  });
  server->on("GET", "/drip", [](const ReceivedRequest&) {
    Reply r;
    r.stream = [] { return std::optional<std::string>("drop"); };
    r.chunkDelay = 50ms;
    return r;
  });
  std::vector<std::thread> clients;
  // Sized before the threads start, so each writes its own element and the vector never moves. The
  // elements are read only after the joins.
  std::vector<Result<http::Response>> results(2, Error::plain("not run"));
  const char* targets[] = {"/slow", "/drip"};
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      http::Request req = get(*server, targets[i]);
      req.timeout = 0ms;
      results[i] = http::perform(req);
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // A request is recorded on arrival, so two entries mean both have reached the server. The
  // deadline keeps a lost request from blocking the test forever.
  while (server->requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server->requests().size(), 2u);
  server->stop();
  // The second call must return at once instead of joining the threads again.
  server->stop();
  for (auto& c : clients) c.join();
  // Neither answer was complete, so both clients must see an error, including the one that had
  // already received part of a body.
  for (const auto& r : results) EXPECT_FALSE(r.ok());
  server.reset();
}

TEST(TestServer, PrefixRoutesTakeWhatExactRoutesLeaveLongestFirst) {
  TestServer server;
  server.on("GET", "/api/exact", [](const ReceivedRequest&) { return Reply::text(200, "exact"); });
  server.onPrefix("/api/", [](const ReceivedRequest& r) { return Reply::text(200, "api " + r.method); });
  server.onPrefix("/api/deep/", [](const ReceivedRequest&) { return Reply::text(200, "deep"); });
  struct Case {
    const char* method;
    const char* target;
    long status;
    const char* body;
  };
  // POST to "/api/exact" falls through to the prefix because the exact route is for GET only.
  // "/api/deep/1" matches both prefixes and the longer one wins, while "/apix" lacks the slash and
  // matches neither.
  const Case cases[] = {
      {"GET", "/api/exact", 200, "exact"},
      {"POST", "/api/exact", 200, "api POST"},
      {"DELETE", "/api/x/y?z=1", 200, "api DELETE"},
      {"GET", "/api/deep/1", 200, "deep"},
      {"GET", "/apix", 404, R"({"error":{"code":"not_found"}})"},
  };
  for (const auto& c : cases) {
    http::Request req = get(server, c.target);
    req.method = c.method;
    auto resp = http::perform(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp->body, c.body) << c.method << " " << c.target;
  }
}

TEST(TestServer, ListensOnTheRequestedPort) {
  uint16_t port;
  {
    TestServer probe;
    // The system picks this port; the probe's destructor frees it at the end of the block, so the
    // second server can bind it.
    port = probe.port();
  }
  TestServer server(TestServer::Tls::None, port);
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port));
}

TEST(PathPattern, MatchesSegmentsAndDecodesParameters) {
  using Params = std::optional<std::vector<std::string>>;
  struct Case {
    const char* pattern;
    const char* path;
    Params want;
  };
  // The refused cases are an empty parameter, a trailing slash (one segment too many), a missing
  // segment, bad and cut-off escapes, and a difference in case. A '+' stays as it is in a path.
  const Case cases[] = {
      {"/v1/me", "/v1/me", std::vector<std::string>{}},
      {"/v1/c/{id}/m", "/v1/c/abc/m", std::vector<std::string>{"abc"}},
      {"/v1/c/{id}/m/{mid}", "/v1/c/a%2Fb/m/x%20y", std::vector<std::string>{"a/b", "x y"}},
      {"/v1/c/{id}/m", "/v1/c/a+b/m", std::vector<std::string>{"a+b"}},
      {"/v1/c/{id}/m", "/v1/c//m", std::nullopt},
      {"/v1/c/{id}/m", "/v1/c/abc/m/", std::nullopt},
      {"/v1/c/{id}/m", "/v1/c/abc", std::nullopt},
      {"/v1/c/{id}", "/v1/c/%zz", std::nullopt},
      {"/v1/c/{id}", "/v1/c/%4", std::nullopt},
      {"/v1/me", "/v1/Me", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPathPattern(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

TEST(PathPattern, QueryPairsDecodeFormEncoding) {
  // "%26" becomes '&' only after the split, so it does not start a new pair. "bad=%g0" is left out
  // because 'g' is no hex digit, and both "cursor" pairs stay in order.
  auto q = parseQuery("cursor=5&limit=100&q=a+b%26c&empty=&flag&bad=%g0&cursor=9");
  std::vector<std::pair<std::string, std::string>> want = {
      {"cursor", "5"}, {"limit", "100"}, {"q", "a b&c"}, {"empty", ""}, {"flag", ""}, {"cursor", "9"}};
  EXPECT_EQ(q, want);
  EXPECT_EQ(percentDecode("a+b", false), "a+b");
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  // Hex digits may be in either case, and the three bytes come out unchanged as one UTF-8
  // character.
  EXPECT_EQ(percentDecode("%e4%BD%a0"), "\xe4\xbd\xa0");
  EXPECT_EQ(percentDecode("100%"), std::nullopt);
}

}  // namespace
}  // namespace aq::testing
