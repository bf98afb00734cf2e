/*
 * Drives the client transport against scripted loopback servers, whose lambdas play the peer's
 * side, and checks what the client reads, refuses or gives up on. Most tests dial through
 * dialTest; dialPlain and dialTls are called directly where a test needs a plain connection, an
 * unusual name, a short deadline or a cancelled token. Client and script take turns line by line,
 * so a change to one side must be matched on the other or both end up waiting.
 */
#include "client/credentials/tls_line_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fakes/line_server.h"
#include "testing/support/test_ca.h"

namespace aq::credentials {
namespace {

using namespace std::chrono_literals;
using testing::LineServer;
using testing::ScriptedPeer;

// With the system roots off, a handshake that succeeds under this configuration can only have been
// verified through the test CA.
TlsBaseConfig testRoots() {
  TlsBaseConfig base;
  base.systemRoots = false;
  base.extraRootsPem = aq::testing::TestCa::shared().caPem();
  return base;
}

// The result is an absolute point counted from this call, so time spent between building a
// deadline and using it is already lost from it.
Deadline in(std::chrono::milliseconds d) { return TransportClock::now() + d; }

Result<std::unique_ptr<TlsLineTransport>> dialTest(const LineServer& server, const std::string& name = "127.0.0.1") {
  TlsBaseConfig base = testRoots();
  return TlsLineTransport::dialTls("127.0.0.1", std::to_string(server.port()), name, &base, in(5s), nullptr);
}

TEST(TlsLineTransport, ReadsLinesAndExactCountsOverTls) {
  LineServer server(LineServer::Mode::Tls, [](ScriptedPeer& p) {
    // Both line endings travel in one send, so the client has to split the lines itself and cannot
    // count on one line per network read.
    p.send("* OK hello\r\nbare\n");
    auto l = p.readLine();
    // The literal is the five bytes a, b, CR, LF, c. readExact must not stop at the inner CR LF
    // nor take the Z, which belongs to the next line.
    p.send("{5}\r\nab\r\ncZ\r\n");
    p.send(std::string(100, 'x') + "\r\n");
    p.waitForClose();
  });
  auto t = dialTest(server);
  ASSERT_TRUE(t.ok()) << t.error().message();
  auto& c = **t;
  EXPECT_TRUE(c.isTls());
  EXPECT_EQ(c.readLine(100).value(), "* OK hello");
  EXPECT_EQ(c.readLine(100).value(), "bare");
  ASSERT_TRUE(c.write("a1 NOOP\r\n").ok());
  EXPECT_EQ(c.readLine(100).value(), "{5}");
  std::string lit;
  ASSERT_TRUE(c.readExact(5, lit).ok());
  EXPECT_EQ(lit, "ab\r\nc");
  EXPECT_EQ(c.readLine(100).value(), "Z");
  // One byte over the cap is refused; the cap itself would have passed.
  EXPECT_FALSE(c.readLine(99).ok());
  EXPECT_EQ(server.lines(), std::vector<std::string>{"a1 NOOP"});
}

TEST(TlsLineTransport, RefusesCertificatesItCannotVerify) {
  struct Case {
    LineServer::Mode mode;
    std::string serverName;
    // False passes a null base, which leaves the default trust in the system's roots.
    bool testCa;
  } cases[] = {
      {LineServer::Mode::UntrustedTls, "127.0.0.1", true},  // self-signed
      {LineServer::Mode::Tls, "mail.example.com", true},    // another name
      {LineServer::Mode::Tls, "127.0.0.2", true},           // another address
      {LineServer::Mode::Tls, "127.0.0.1", false},          // the test CA is not a system root
      {LineServer::Mode::Tls, "", true},                    // no name to check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    LineServer server(c.mode, [](ScriptedPeer& p) { p.send("* OK\r\n"); });
    TlsBaseConfig base = testRoots();
    auto t = TlsLineTransport::dialTls("127.0.0.1", std::to_string(server.port()), c.serverName,
                                       c.testCa ? &base : nullptr, in(5s), nullptr);
    EXPECT_FALSE(t.ok());
  }
  // The same server under its own name is trusted through the base configuration.
  LineServer server(LineServer::Mode::Tls, [](ScriptedPeer& p) { p.send("* OK\r\n"); });
  // This is the counterpart of the refusals: the certificate covers localhost too, so the names
  // above fail because they are wrong and not because every dial does.
  EXPECT_TRUE(dialTest(server, "localhost").ok());
}

TEST(TlsLineTransport, StartTlsUpgradesAPlainConnection) {
  LineServer server(LineServer::Mode::Plain, [](ScriptedPeer& p) {
    p.send("220 ready\r\n");
    // On another line or a failed handshake the script stops before the protected line, so reading
    // that line shows that both sides completed the upgrade.
    if (p.readLine() != "STARTTLS") return;
    p.send("220 go ahead\r\n");
    if (!p.startTls()) return;
    p.send("250 secret ok\r\n");
    p.waitForClose();
  });
  auto t = TlsLineTransport::dialPlain("127.0.0.1", std::to_string(server.port()), in(5s), nullptr);
  ASSERT_TRUE(t.ok());
  auto& c = **t;
  EXPECT_FALSE(c.isTls());
  EXPECT_EQ(c.readLine(512).value(), "220 ready");
  ASSERT_TRUE(c.write("STARTTLS\r\n").ok());
  // The answer has to be read before startTls, because plain bytes still waiting at that point
  // count as injected and make the upgrade fail.
  EXPECT_EQ(c.readLine(512).value(), "220 go ahead");
  TlsBaseConfig base = testRoots();
  ASSERT_TRUE(c.startTls("localhost", &base).ok());
  EXPECT_TRUE(c.isTls());
  EXPECT_EQ(c.readLine(512).value(), "250 secret ok");
}

TEST(TlsLineTransport, StartTlsRefusesBytesInjectedBeforeTheHandshake) {
  LineServer server(LineServer::Mode::Plain, [](ScriptedPeer& p) {
    p.send("220 ready\r\n");
    p.readLine();
    p.send("220 go ahead\r\n250 injected\r\n");
    p.waitForClose();
  });
  auto t = TlsLineTransport::dialPlain("127.0.0.1", std::to_string(server.port()), in(5s), nullptr);
  ASSERT_TRUE(t.ok());
  auto& c = **t;
  ASSERT_TRUE(c.readLine(512).ok());
  ASSERT_TRUE(c.write("STARTTLS\r\n").ok());
  EXPECT_EQ(c.readLine(512).value(), "220 go ahead");
  TlsBaseConfig base = testRoots();
  // Whether or not the read of the answer buffered the injected line, the
  // handshake cannot succeed: the bytes are refused or break the records.
  EXPECT_FALSE(c.startTls("localhost", &base).ok());
}

TEST(TlsLineTransport, DeadlinesBoundEachOperationAndCanBeReArmed) {
  LineServer server(LineServer::Mode::Tls, [](ScriptedPeer& p) {
    p.readLine();  // silent until the client speaks
    p.send("late\r\n");
    p.waitForClose();
  });
  auto t = dialTest(server);
  ASSERT_TRUE(t.ok());
  auto& c = **t;
  c.setDeadline(in(150ms));
  auto start = TransportClock::now();
  // The peer stays silent until it receives a line, so only the deadline can end this read.
  auto l = c.readLine(100);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().is(errTransportTimeout));
  EXPECT_LT(TransportClock::now() - start, 2s);
  // A passed deadline does not end the connection: once re-armed, the same connection writes and
  // reads again.
  c.setDeadline(in(5s));
  ASSERT_TRUE(c.write("go\r\n").ok());
  EXPECT_EQ(c.readLine(100).value(), "late");
}

TEST(TlsLineTransport, CancelClosesABlockedRead) {
  LineServer server(LineServer::Mode::Tls, [](ScriptedPeer& p) { p.waitForClose(); });
  auto t = dialTest(server);
  ASSERT_TRUE(t.ok());
  auto& c = **t;
  // The deadline lies far beyond the five seconds allowed below, so a prompt return can only come
  // from the cancel.
  c.setDeadline(in(30s));
  auto token = std::make_shared<CancelToken>();
  // The hook keeps a plain pointer to the token. Declared after it, the hook is destroyed first,
  // and it must stay alive during the read to keep close() registered.
  auto hook = c.closeOnCancel(*token);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token->cancel();
  });
  auto start = TransportClock::now();
  auto l = c.readLine(100);
  // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().is(errTransportClosed));
  EXPECT_LT(TransportClock::now() - start, 5s);
  EXPECT_FALSE(c.write("x\r\n").ok());
}

TEST(TlsLineTransport, DialFailsOnRefusalTimeoutAndCancel) {
  // A port that was just free: nothing listens there now.
  uint16_t port;
  {
    LineServer probe(LineServer::Mode::Plain, [](ScriptedPeer&) {});
    port = probe.port();
  }
  EXPECT_FALSE(TlsLineTransport::dialPlain("127.0.0.1", std::to_string(port), in(5s), nullptr).ok());
  EXPECT_FALSE(TlsLineTransport::dialPlain("127.0.0.1", "", in(5s), nullptr).ok());

  // A TLS server that never finishes its handshake: the dial's own deadline ends it.
  LineServer silent(LineServer::Mode::Plain, [](ScriptedPeer& p) { p.waitForClose(); });
  TlsBaseConfig base = testRoots();
  auto start = TransportClock::now();
  auto t = TlsLineTransport::dialTls("127.0.0.1", std::to_string(silent.port()), "127.0.0.1", &base, in(200ms),
                                     nullptr);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().is(errTransportTimeout));
  EXPECT_LT(TransportClock::now() - start, 3s);

  CancelToken cancelled;
  // Here the dial meets a token that is already cancelled, unlike the blocked read above, where
  // the cancel arrives during the wait.
  cancelled.cancel();
  EXPECT_FALSE(TlsLineTransport::dialTls("127.0.0.1", std::to_string(silent.port()), "127.0.0.1", &base, in(5s),
                                         &cancelled)
                   .ok());
}

}  // namespace
}  // namespace aq::credentials
