/*
 * Runs bound clients against a local test server, and checks coded errors on their own without
 * one. In the transport tests a context ends before or during a request, and the outcome is read
 * from the returned status, the time taken and the number of requests the server saw. The tests
 * also show which way cancellation travels: from the context to its requests, and from a request's
 * own token to that request, but not back up to the context.
 */
#include "client/bridges/bridge_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/bridges/coded_error.h"
#include "testing/support/test_server.h"
#include "testing/support/transfer_fixtures.h"

namespace aq::bridges {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestServer;

Client clientFor(const std::string& url) { return testing::agentClient(url); }

// The server answers at once but then trickles its body for a long time, so
// only the reading of the answer is in flight when the context ends.
Reply trickle() {
  // The stream sends 600 single spaces 100 ms apart, so the body stays open for about a minute,
  // far past the 20 s the test accepts. The counter is shared because the stream function is
  // copied along with the reply.
  Reply r = Reply::json(200, "");
  auto left = std::make_shared<int>(600);
  r.stream = [left]() -> std::optional<std::string> {
    if ((*left)-- <= 0) return std::nullopt;
    return std::string(" ");
  };
  r.chunkDelay = 100ms;
  return r;
}

TEST(CodexBridgeTransport, ContextEndAbortsRequestsInFlight) {
  TestServer server;
  server.on("GET", "/v1/slow-head", [](const auto&) {
    Reply r = Reply::json(200, "{}");
    r.delay = 60s;
    return r;
  });
  server.on("GET", "/v1/slow-body", [](const auto&) { return trickle(); });
  for (const char* path : {"/v1/slow-head", "/v1/slow-body"}) {
    auto ctx = std::make_shared<CancelToken>();
    // The client's own time-out is far longer than the test may take.
    Client bound = bindToContext(clientFor(server.url()).withTimeout(120s), ctx);
    // The 300 ms pause gives the request time to get under way, so that the cancel meets an
    // exchange in flight and not one still to start.
    std::thread stopper([ctx] {
      std::this_thread::sleep_for(300ms);
      ctx->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    json::Value v;
    Status st = bound.json("GET", path, nullptr, &v);
    auto took = std::chrono::steady_clock::now() - start;
    // The join comes before the assertions: a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable would terminate the program.
    stopper.join();
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_TRUE(st.error().is(kErrServiceRequestFailed)) << path;
    EXPECT_LT(took, 20s) << path;
  }
}

TEST(CodexBridgeTransport, EndedContextSendsNothingAndOthersStayUnbound) {
  TestServer server;
  server.on("GET", "/v1/ok", [](const auto&) { return Reply::json(200, R"({"ok":true})"); });
  Client plain = clientFor(server.url());
  auto ctx = std::make_shared<CancelToken>();
  Client bound = bindToContext(plain, ctx);

  json::Value v;
  ASSERT_TRUE(bound.json("GET", "/v1/ok", nullptr, &v).ok());
  EXPECT_EQ(json::write(v), R"({"ok":true})");

  ctx->cancel();
  Status st = bound.json("GET", "/v1/ok", nullptr, &v);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrServiceRequestFailed));
  // Still one request, the one made before the cancel: the second call failed without reaching the
  // server.
  EXPECT_EQ(server.requests().size(), 1u);
  // The copy it was made from is not bound.
  EXPECT_TRUE(plain.json("GET", "/v1/ok", nullptr, &v).ok());
}

TEST(CodexBridgeTransport, WrapsTheClientsOwnTransportAndKeepsItsToken) {
  TestServer server;
  server.on("GET", "/v1/ok", [](const auto&) { return Reply::json(200, "{}"); });
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto ownToken = std::make_shared<CancelToken>();
  Client base = clientFor(server.url())
                    .withCancel(ownToken)
                    .withTransport([sent](const http::Request& r) {
                      // Counting here shows that binding wraps the client's own transport instead
                      // of replacing it.
                      ++*sent;
                      return http::perform(r);
                    });
  auto ctx = std::make_shared<CancelToken>();
  Client bound = bindToContext(base, ctx);
  ASSERT_TRUE(bound.json("GET", "/v1/ok", nullptr, nullptr).ok());
  EXPECT_EQ(sent->load(), 1);

  // The request's own cancellation still counts under the binding.
  ownToken->cancel();
  EXPECT_FALSE(bound.json("GET", "/v1/ok", nullptr, nullptr).ok());
  // The request runs on a child of its own token, so cancelling that token leaves the shared
  // context, and other requests bound to it, alone.
  EXPECT_FALSE(ctx->cancelled());
}

TEST(BridgeCodedError, CarriesItsCodeAndShowsTheWrappedError) {
  const ErrorIdentity kInner{"inner failure"};
  Error coded = bridgeCodedError(kCodeConfigurationInvalid, Error::fixed(kInner));
  EXPECT_EQ(coded.message(), "inner failure");
  EXPECT_TRUE(coded.is(kInner));
  EXPECT_EQ(bridgeErrorCode(coded), "configuration_invalid");
  ASSERT_NE(coded.cause(), nullptr);
  EXPECT_TRUE(coded.cause()->is(kInner));

  // Wrapped further, the code and an API error inside are still found.
  Error api = bridgeCodedError(kCodeAuthorizationRequired, Error::api(401, "unauthorized"));
  Error outer = Error::wrap("context", api);
  EXPECT_EQ(bridgeErrorCode(outer), "authorization_required");
  ASSERT_NE(outer.find(Error::Kind::Api), nullptr);
  EXPECT_EQ(outer.find(Error::Kind::Api)->apiStatus(), 401);
  EXPECT_EQ(bridgeErrorCode(Error::plain("no code")), std::nullopt);
}

}  // namespace
}  // namespace aq::bridges
