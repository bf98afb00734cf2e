/*
 * Drives a running server over loopback TCP and checks its parsing, size caps, deadlines and
 * shutdown from the client's side. One helper listens on a free port and runs the blocking serve
 * loop on another thread; the other is a blocking client that writes raw bytes, so a test can send
 * partial, oversized or pipelined requests. The echo handler puts what the server parsed into
 * response headers, where a test can compare it. A connection that the server ends shows up as a
 * missing answer or as the end of the stream. Timing tests compare elapsed time with the
 * configured limits and leave slack for scheduling.
 */
#include "client/credentials/loopback_server.h"

// Boost 1.74 asio under C++20 needs <utility> ahead of its own headers.
#include <utility>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace aq::credentials {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A server on a free loopback port, served on a thread of its own.
class Served {
 public:
  explicit Served(LoopbackHandler handler, LoopbackLimits limits = {}) {
    auto made = LoopbackServer::listen("127.0.0.1", 0, limits, std::move(handler));
    EXPECT_TRUE(made.ok()) << made.error().message();
    server_ = std::move(made.value());
    // serve() blocks until shutdown, so it needs its own thread; std::launch::async rules out a
    // deferred call that would not start until get().
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  // The order matters: get() waits for serve() to return, which it does only after shutdown. A
  // test that already called finish() has emptied the future, hence the valid() check.
  ~Served() {
    server_->shutdown(2s);
    if (serving_.valid()) (void)serving_.get();
  }
  LoopbackServer& server() { return *server_; }
  uint16_t port() const { return server_->port(); }
  // Blocks until serve() returns, so call it after shutdown, and only once, because get() uses up
  // the future.
  Status finish() { return serving_.get(); }

 private:
  // Declared before serving_, so it is destroyed after it: the async task uses the server through
  // this pointer.
  std::unique_ptr<LoopbackServer> server_;
  std::future<Status> serving_;
};

// A blocking client. The buffer lives as long as the connection because one read may pull in bytes
// of the next answer, which the following answer() call then parses.
struct Peer {
  net::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;

  explicit Peer(uint16_t port) { socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port)); }
  void send(std::string_view bytes) { net::write(socket, net::buffer(bytes.data(), bytes.size())); }
  // The next answer, or nullopt when the server closed the connection instead.
  std::optional<bhttp::response<bhttp::string_body>> answer() {
    bhttp::response<bhttp::string_body> res;
    beast::error_code ec;
    // Any read error gives nullopt, so a connection cut halfway through an answer counts the same
    // as one closed before it.
    bhttp::read(socket, buffer, res, ec);
    if (ec) return std::nullopt;
    return res;
  }
  // True once the server has closed its side (reads reach the end).
  bool closedByServer() {
    char c;
    beast::error_code ec;
    // Waits until a byte or an error arrives. An unread byte makes this false, so read the
    // expected answer first. It looks at the socket only, not at bytes already held in the buffer.
    std::size_t n = socket.read_some(net::buffer(&c, 1), ec);
    return n == 0 && ec;
  }
};

LoopbackResponse echo(const LoopbackRequest& req) {
  LoopbackResponse res;
  res.headers.emplace_back("Content-Type", "text/plain");
  res.headers.emplace_back("X-Method", req.method);
  res.headers.emplace_back("X-Path", req.path);
  res.headers.emplace_back("X-Query-A", req.queryValue("a").value_or("<none>"));
  res.headers.emplace_back("X-Auth", std::string(req.header("authorization").value_or("<none>")));
  res.headers.emplace_back("X-Too-Large", req.bodyTooLarge ? "yes" : "no");
  res.body = req.body;
  return res;
}

TEST(LoopbackServer, ServesRequestsOnAKeptAliveConnection) {
  Served s(echo);
  Peer p(s.port());
  // Both repeated names must yield their first value: "b%20c+d" decodes to "b c d" and "second" is
  // ignored, and "Bearer t" wins over the lower-case "authorization: other".
  p.send("GET /v1/x?a=b%20c+d&a=second HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n"
         "authorization: other\r\n\r\n");
  auto r1 = p.answer();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->result_int(), 200);
  EXPECT_EQ((*r1)["X-Method"], "GET");
  EXPECT_EQ((*r1)["X-Path"], "/v1/x");
  EXPECT_EQ((*r1)["X-Query-A"], "b c d");
  EXPECT_EQ((*r1)["X-Auth"], "Bearer t");

  p.send("POST /v1/y HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  auto r2 = p.answer();
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)["X-Method"], "POST");
  EXPECT_EQ((*r2)["X-Query-A"], "<none>");
  EXPECT_EQ(r2->body(), "hello");

  // A chunked body is read whole, and pipelined requests are answered in turn.
  p.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
         "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  // The chunks of 3 and 2 bytes join into "abcde"; the GET sent in the same write must survive the
  // end of that body.
  auto r3 = p.answer();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body(), "abcde");
  auto r4 = p.answer();
  ASSERT_TRUE(r4);
  EXPECT_EQ((*r4)["X-Path"], "/after");
}

TEST(LoopbackServer, AThrowingHandlerAnswers500) {
  // The return type is spelled out because a lambda that only throws would deduce void and not
  // convert to LoopbackHandler.
  Served s([](const LoopbackRequest&) -> LoopbackResponse { throw std::runtime_error("boom"); });
  Peer p(s.port());
  p.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = p.answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 500);
  // The exception's text must stay out of what the caller sees.
  EXPECT_EQ(r->body().find("boom"), std::string::npos);
}

TEST(LoopbackServer, HeadersOverTheCapAnswer431AndClose) {
  LoopbackLimits limits;
  limits.headerBytes = 4096;
  Served s(echo, limits);
  // Builds a request of exactly `total` bytes, the closing blank line included. Head and tail take
  // 32 + 4 bytes, so 4096 needs 4060 bytes of padding. A total below 36 would wrap the unsigned
  // subtraction.
  auto request = [](std::size_t total) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string tail = "\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  {
    Peer p(s.port());
    p.send(request(4096));
    auto r = p.answer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
  }
  {
    Peer p(s.port());
    p.send(request(4097));
    auto r = p.answer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 431);
    EXPECT_TRUE(p.closedByServer());
  }
}

TEST(LoopbackServer, BodiesOverTheCapAreFlaggedUnreadAndEndTheConnection) {
  LoopbackLimits limits;
  limits.bodyBytes = 4096;
  Served s(echo, limits);
  struct Case {
    const char* name;
    std::string request;
    bool tooLarge;
  };
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nAuthorization: a\r\n\r\n";
  // 0x800 + 0x801 is 2048 + 2049 = 4097 bytes, one over the cap. Neither chunk exceeds it alone,
  // so the server has to add them up.
  chunked += "800\r\n" + std::string(0x800, 'a') + "\r\n801\r\n" + std::string(0x801, 'b') + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"at the cap", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'a'), false},
      {"one byte over, declared",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\nAuthorization: a\r\n\r\n" + std::string(4097, 'a'),
       true},
      {"one byte over, chunked", chunked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case, since an oversized body ends the one it came on.
    Peer p(s.port());
    p.send(c.request);
    auto r = p.answer();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["X-Too-Large"], c.tooLarge ? "yes" : "no");
    if (c.tooLarge) {
      // The fields after the length still reached the handler.
      EXPECT_EQ((*r)["X-Auth"], "a");
      EXPECT_EQ(r->body(), "");
      EXPECT_TRUE(p.closedByServer());
    } else {
      EXPECT_EQ(r->body().size(), 4096u);
    }
  }
}

// One byte a second, as a slow-loris caller sends, never completes a header:
// the connection is cut at the header deadline, and others are served
// meanwhile without delay.
TEST(LoopbackServer, SlowLorisIsCutAtTheHeaderDeadlineWithoutStarvingOthers) {
  Served s(echo);  // the default limits: 5 s for the headers
  std::atomic<bool> cut{false};
  const auto start = SteadyClock::now();
  std::thread loris([&] {
    Peer p(s.port());
    // The closing blank line is left out, so the header never completes. At one byte a second
    // these 97 bytes would take over a minute and a half, far beyond the 5 s limit.
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(64, 's');
    for (char c : request) {
      beast::error_code ec;
      net::write(p.socket, net::buffer(&c, 1), ec);
      if (ec) break;
      // A cut shows as the end of the stream on a read that waits at most 1 s.
      p.socket.non_blocking(true);
      char b;
      std::size_t n = 0;
      // Twenty polls 50 ms apart both pace the sender to about a byte a second and notice a cut
      // soon after it happens.
      for (int i = 0; i < 20; ++i) {
        n = p.socket.read_some(net::buffer(&b, 1), ec);
        if (ec != net::error::would_block) break;
        std::this_thread::sleep_for(50ms);
      }
      // Back to blocking mode, so that the next write waits instead of failing with would_block.
      p.socket.non_blocking(false);
      // would_block only means that nothing has arrived yet; any other error means that the
      // connection is gone.
      if (ec && ec != net::error::would_block) {
        cut = true;
        break;
      }
      (void)n;
    }
  });
  // Meanwhile ordinary callers are answered at once.
  for (int i = 0; i < 20; ++i) {
    const auto t0 = SteadyClock::now();
    Peer p(s.port());
    p.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = p.answer();
    ASSERT_TRUE(r);
    EXPECT_LT(SteadyClock::now() - t0, 500ms);
    std::this_thread::sleep_for(100ms);
  }
  loris.join();
  const auto took = SteadyClock::now() - start;
  EXPECT_TRUE(cut);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);
}

TEST(LoopbackServer, IdleRequestAndWriteDeadlinesEndTheConnection) {
  LoopbackLimits limits;
  // The limits are set apart so that each block below meets its own: 200 ms of idling, 400 ms for
  // an unfinished body, and 300 ms for an answer whose handler sleeps 500 ms.
  limits.idle = 200ms;
  limits.requestRead = 400ms;
  limits.headerRead = 300ms;
  limits.write = 300ms;
  Served s(
      [](const LoopbackRequest& req) {
        if (req.path == "/slow") std::this_thread::sleep_for(500ms);
        return LoopbackResponse::text(200, "ok");
      },
      limits);
  {
    SCOPED_TRACE("idle");
    Peer p(s.port());
    p.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(p.answer());
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(p.closedByServer());
    EXPECT_LT(SteadyClock::now() - t0, 1s);
  }
  {
    SCOPED_TRACE("body that never ends");
    Peer p(s.port());
    p.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    const auto t0 = SteadyClock::now();
    // The headers are complete and only 3 of the 10 declared bytes arrive, so the request deadline
    // applies, not the header one. The clock starts after the send, so the lower bound sits below
    // 400 ms.
    EXPECT_FALSE(p.answer());
    EXPECT_GE(SteadyClock::now() - t0, 300ms);
    EXPECT_LT(SteadyClock::now() - t0, 1s);
  }
  {
    SCOPED_TRACE("handler beyond the write deadline");
    Peer p(s.port());
    p.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // The write deadline includes the handler's time: it passes at 300 ms, before the answer
    // exists at 500 ms.
    EXPECT_FALSE(p.answer());
  }
}

// A caller that keeps sending a little never earns more time: the header and
// the request deadlines count from the request's first byte, however many
// reads it takes, on a kept-alive connection as on a new one.
TEST(LoopbackServer, TricklingRequestsAreCutAtTheirDeadlineNotPerRead) {
  LoopbackLimits limits;
  limits.headerRead = 300ms;
  limits.requestRead = 600ms;
  limits.idle = 5s;
  Served s(echo, limits);
  struct Case {
    const char* name;
    std::string head;    // sent at once
    std::string trickle;  // then a byte every 40 ms
    std::chrono::milliseconds cutAfter;
  };
  // A hundred bytes at 40 ms each last about 4 s. No single gap comes near 300 or 600 ms, so a
  // deadline restarted at each read would never fire.
  const Case cases[] = {
      {"header", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", std::string(100, 's'), 300ms},
      {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", std::string(100, 'b'), 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(s.port());
    // Two requests in one write, the second answered from what was left
    // over; then the trickle, on the same connection, after a pause that
    // the header limit would not allow but the idle limit does.
    p.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = p.answer();
    auto b = p.answer();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["X-Path"], "/a");
    EXPECT_EQ((*b)["X-Path"], "/b");
    std::this_thread::sleep_for(400ms);
    // Taken just before the head goes out, because its first byte starts both deadlines on this
    // kept-alive connection.
    const auto t0 = SteadyClock::now();
    p.send(c.head);
    std::atomic<bool> done{false};
    std::thread sender([&] {
      for (char ch : c.trickle) {
        if (done) break;
        beast::error_code ec;
        net::write(p.socket, net::buffer(&ch, 1), ec);
        if (ec) break;
        std::this_thread::sleep_for(40ms);
      }
    });
    EXPECT_FALSE(p.answer());
    const auto took = SteadyClock::now() - t0;
    // Stops the trickle early. The join must come before the peer and the flag, which the thread
    // holds by reference, go out of scope.
    done = true;
    sender.join();
    // The header case must end within 280 to 600 ms and the body case within 580 to 900 ms.
    EXPECT_GE(took, c.cutAfter - 20ms);
    EXPECT_LT(took, c.cutAfter + 300ms);
  }
}

TEST(LoopbackServer, ShutdownLetsRunningRequestsFinishAndClosesIdleOnes) {
  std::atomic<int> entered{0};
  Served s([&](const LoopbackRequest&) {
    ++entered;
    std::this_thread::sleep_for(300ms);
    return LoopbackResponse::text(200, "done");
  });
  // Sends nothing, so shutdown must close it at once; waiting for it would use up the whole grace.
  Peer idle(s.port());
  Peer busy(s.port());
  busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (entered == 0) std::this_thread::sleep_for(5ms);
  const auto t0 = SteadyClock::now();
  // The handler needs about 300 ms of the 3 s allowed. The 1 s bound below shows that shutdown
  // returns when the last connection ends, not when the grace does.
  EXPECT_TRUE(s.server().shutdown(3s));
  EXPECT_LT(SteadyClock::now() - t0, 1s);
  EXPECT_TRUE(s.finish().ok());
  // The answer was sent before shutdown returned and waits in the client's socket until it is read
  // here.
  auto r = busy.answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "done");
  EXPECT_FALSE(r->keep_alive());
  EXPECT_TRUE(idle.closedByServer());
  // Nothing listens any more.
  net::io_context ioc;
  tcp::socket late(ioc);
  beast::error_code ec;
  late.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.port()), ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(s.server().activeConnections(), 0u);
}

TEST(LoopbackServer, ShutdownCutsRequestsThatOutliveTheGrace) {
  // Shared, because the handler outlives the server's shutdown on its own thread.
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the handler, which std::function requires to be copyable; a
  // promise cannot.
  auto released = release->get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  Served s([released, entered](const LoopbackRequest&) {
    *entered = true;
    released.wait();
    return LoopbackResponse::text(200, "late");
  });
  Peer busy(s.port());
  busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!*entered) std::this_thread::sleep_for(5ms);
  const auto t0 = SteadyClock::now();
  // The handler stays blocked until release is set below, so the grace must run out and the result
  // be false.
  EXPECT_FALSE(s.server().shutdown(200ms));
  const auto took = SteadyClock::now() - t0;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1s);
  // serve() returns without error although the handler is still blocked, so it does not wait for
  // connection threads.
  EXPECT_TRUE(s.finish().ok());
  release->set_value();
  EXPECT_FALSE(busy.answer());
  // The connection still counts until its handler returns and its thread winds down, so poll for
  // up to about 1 s.
  for (int i = 0; i < 200 && s.server().activeConnections() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.server().activeConnections(), 0u);
}

TEST(LoopbackServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  LoopbackLimits limits;
  limits.maxConnections = 2;
  Served s(echo, limits);
  Peer a(s.port());
  Peer b(s.port());
  // connect() can succeed before the server has accepted, so wait until both connections are
  // counted and the limit of 2 is really reached.
  for (int i = 0; i < 200 && s.server().activeConnections() < 2; ++i) std::this_thread::sleep_for(5ms);
  Peer c(s.port());
  EXPECT_TRUE(c.closedByServer());
  // Turning the third connection away must leave the earlier ones usable.
  a.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(a.answer());
}

TEST(LoopbackServer, ListenRefusesWhatIsNotAnAddress) {
  // A host name is refused even when it would resolve, since only an IP literal is accepted.
  EXPECT_FALSE(LoopbackServer::listen("localhost", 0, {}, echo).ok());
  auto first = LoopbackServer::listen("127.0.0.1", 0, {}, echo);
  ASSERT_TRUE(first.ok());
  // The first server holds its port from listen() on, without serve() having been called, so a
  // second bind to it must fail.
  EXPECT_FALSE(LoopbackServer::listen("127.0.0.1", (*first)->port(), {}, echo).ok());
}

}  // namespace
}  // namespace aq::credentials
