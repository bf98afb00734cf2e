/*
 * Tests the mail adapter at three levels: the table from stage to outcome pair, whole sends
 * against scripted servers that refuse, drop or fall silent, and deliveries to a real SMTP server
 * that stores what it gets. The base fixture holds an adapter that trusts a test CA, and the
 * second fixture adds the real server and a fixed clock. Many failures share one pair, so the
 * tests also look at the lines or connections the server saw to tell how far a send went.
 */
#include "client/credentials/smtp_mail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "client/base/encoding.h"
#include "client/base/json.h"
#include "client/credentials/smtp_message.h"
#include "testing/fakes/aiosmtpd_server.h"
#include "testing/fakes/line_server.h"
#include "testing/fakes/smtp_script.h"
#include "testing/support/manual_clock.h"
#include "testing/support/test_ca.h"

namespace aq::credentials {
namespace {

using namespace std::chrono_literals;
using aq::testing::LineServer;
using aq::testing::ScriptedPeer;
using aq::testing::SmtpScript;

}  // namespace

// Failures print the pair, not its bytes.
void PrintTo(const smtpOutcome& o, std::ostream* os) { *os << "(" << o.State << ", " << o.Code << ")"; }

namespace {

// The pairs are spelled out again because the adapter's own constants are local to its source
// file, and so that a changed string there fails a test.
const smtpOutcome kUnavailable{"failed", "unavailable"};
const smtpOutcome kReauth{"failed", "reauth_required"};
const smtpOutcome kUnknownPair{"unknown", "unknown"};

const char kUser[] = "sender@example.test";
// The space and the quote make the password depend on proper JSON escaping in credsFor and on
// unescaping in the adapter.
const char kPassword[] = "S3cret pass\"word";
// Exactly 32 lower-case hex digits, the one form validRunID accepts.
const char kRunID[] = "0123456789abcdef0123456789abcdef";

// Builds the credential bytes as a JSON object with username and password, escaping both, so that
// odd values still arrive as valid JSON.
std::string credsFor(const std::string& user, const std::string& password = kPassword) {
  std::string out = "{\"username\":";
  json::writeString(out, user, false);
  out += ",\"password\":";
  json::writeString(out, password, false);
  return out + "}";
}

authorization::MailTemplate sampleTemplate() {
  authorization::MailTemplate t;
  // Three recipients, so that refusing the second leaves a third whose RCPT must never be sent.
  t.To = {"a@example.test", "b@example.test", "c@example.test"};
  t.Subject = "周报 weekly";
  // Mixes a bare LF, a CRLF and UTF-8 text; base64 has to carry all of them unchanged.
  t.Body = "Hello,\nthe numbers are in.\r\n\xe4\xbd\xa0\xe5\xa5\xbd\n";
  return t;
}

TEST(SMTPOutcome, EachFailureStageHasItsPair) {
  // Names each smtpStage value once; a new stage needs a row here as well as a case in
  // smtpOutcomeFor.
  const std::pair<smtpStage, smtpOutcome> table[] = {
      {smtpStage::Input, kUnavailable},        {smtpStage::Connect, kUnavailable},
      {smtpStage::Greeting, kUnavailable},     {smtpStage::StartTLS, kUnavailable},
      {smtpStage::Encryption, kUnavailable},   {smtpStage::Auth, kReauth},
      {smtpStage::AuthLost, kUnavailable},     {smtpStage::Envelope, kUnavailable},
      {smtpStage::Message, kUnknownPair},      {smtpStage::FinalReply, kUnknownPair},
  };
  // The cast is there because a scoped enum has no stream output of its own; a failure shows the
  // stage as its number.
  for (const auto& [stage, want] : table) EXPECT_EQ(smtpOutcomeFor(stage), want) << static_cast<int>(stage);
  // No stage leads to the accepted pair, so it is checked apart from the table.
  EXPECT_EQ(kSMTPAccepted, (smtpOutcome{"succeeded", "smtp_accepted"}));
}

class SMTPFakeTest : public ::testing::Test {
 protected:
  SMTPFakeTest() {
    TlsBaseConfig base;
    // With the system's roots off, the test CA is the one root, so a pass cannot depend on what
    // the machine trusts.
    base.systemRoots = false;
    base.extraRootsPem = aq::testing::TestCa::shared().caPem();
    adapter.tlsConfig = base;
    adapter.timeouts.dial = 5s;
    // Long enough for a local exchange, yet above the 4s bound used by the timing tests, which can
    // therefore tell a shorter limit from this one.
    adapter.timeouts.session = 5s;
  }

  // Sends with valid credentials and run identifier, so that the outcome depends on the server,
  // the template and the context. The server name is fixed to "localhost".
  smtpOutcome send(const LineServer& server, bool startTls, const authorization::MailTemplate& t = sampleTemplate(),
                   const AdapterContext& ctx = {}) {
    smtpPolicy policy{server.address(), "localhost", startTls};
    return adapter.Send(ctx, policy, credsFor(kUser), t, kRunID);
  }

  static bool sent(const LineServer& server, const std::string& prefix) {
    // Held in a local so that begin and end come from the same container.
    auto lines = server.lines();
    // rfind with position 0 matches only at the start of the line: "DATA" inside a longer line
    // does not count.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  smtpMail adapter;
};

// Each case spoils one input and keeps the rest valid, so a failure points at the check that let
// it through.
TEST_F(SMTPFakeTest, InvalidInputEndsBeforeAnyConnection) {
  LineServer server(LineServer::Mode::Tls, [](ScriptedPeer& p) { runSmtpScript(p, SmtpScript{}); });
  smtpPolicy policy{server.address(), "localhost", false};
  // Returns a copy of the sample with one change made, leaving the shared good template as it was.
  auto with = [](auto change) {
    authorization::MailTemplate t = sampleTemplate();
    change(t);
    return t;
  };
  struct Case {
    const char* name;
    std::string creds;
    authorization::MailTemplate mail;
    std::string runID;
    smtpPolicy policy;
  };
  const authorization::MailTemplate good = sampleTemplate();
  const Case cases[] = {
      {"display name", credsFor("Ann <ann@example.test>"), good, kRunID, policy},
      {"two addresses", credsFor("a@example.test, b@example.test"), good, kRunID, policy},
      {"trailing space", credsFor("a@example.test "), good, kRunID, policy},
      {"no at sign", credsFor("ann"), good, kRunID, policy},
      {"credential bytes", "{\"username\":\"a@example.test\"}", good, kRunID, policy},
      {"upper-case run id", credsFor(kUser), good, "0123456789ABCDEF0123456789abcdef", policy},
      {"short run id", credsFor(kUser), good, "0123456789abcdef0123456789abcde", policy},
      {"no recipients", credsFor(kUser), with([](authorization::MailTemplate& t) { t.To.clear(); }), kRunID, policy},
      {"eleven recipients", credsFor(kUser),
       with([](authorization::MailTemplate& t) {
         t.To.clear();
         // The addresses r0 to r10 all differ, so it is the count that is refused and not a
         // duplicate.
         for (int i = 0; i < 11; ++i) t.To.push_back("r" + std::to_string(i) + "@example.test");
       }),
       kRunID, policy},
      {"same recipient twice", credsFor(kUser),
       with([](authorization::MailTemplate& t) { t.To = {"a@example.test", "A@Example.test"}; }), kRunID, policy},
      {"recipient with CR", credsFor(kUser), with([](authorization::MailTemplate& t) { t.To = {"a@example.test\r"}; }), kRunID,
       policy},
      {"subject with LF", credsFor(kUser), with([](authorization::MailTemplate& t) { t.Subject = "a\nBcc: x@example.test"; }),
       kRunID, policy},
      {"empty subject", credsFor(kUser), with([](authorization::MailTemplate& t) { t.Subject.clear(); }), kRunID, policy},
      {"subject of 201 bytes", credsFor(kUser), with([](authorization::MailTemplate& t) { t.Subject = std::string(201, 's'); }),
       kRunID, policy},
      {"body with NUL", credsFor(kUser), with([](authorization::MailTemplate& t) { t.Body = std::string("a\0b", 3); }), kRunID,
       policy},
      {"body of 8001 bytes", credsFor(kUser), with([](authorization::MailTemplate& t) { t.Body = std::string(8001, 'b'); }),
       kRunID, policy},
      {"address without port", credsFor(kUser), good, kRunID, smtpPolicy{"127.0.0.1", "localhost", false}},
      {"address without host", credsFor(kUser), good, kRunID,
       smtpPolicy{":" + std::to_string(server.port()), "localhost", false}},
      {"no server name", credsFor(kUser), good, kRunID, smtpPolicy{server.address(), "", false}},
  };
  for (const Case& c : cases) {
    // A failed connection would give this same pair, so the pair alone does not show that the
    // input was refused.
    EXPECT_EQ(adapter.Send({}, c.policy, c.creds, c.mail, c.runID), kUnavailable) << c.name;
  }
  // This settles it: the server is listening, yet no case got as far as dialling it.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SMTPFakeTest, SecondRecipientRefusedStopsBeforeData) {
  SmtpScript script;
  // Used up in RCPT order: the first recipient is accepted and the second refused.
  script.rcptReplies = {"250 OK", "550 5.1.1 no such user"};
  LineServer server(LineServer::Mode::Tls, [&](ScriptedPeer& p) { runSmtpScript(p, script); });
  EXPECT_EQ(send(server, false), kUnavailable);
  EXPECT_TRUE(sent(server, "RCPT TO:<b@example.test>"));
  // The loop in Send returns at the 550, so neither the third RCPT nor DATA follows.
  EXPECT_FALSE(sent(server, "RCPT TO:<c@example.test>"));
  EXPECT_FALSE(sent(server, "DATA"));
}

TEST_F(SMTPFakeTest, FailuresAtEachStageOverTheWire) {
  using Final = SmtpScript::Final;
  struct Case {
    const char* name;
    LineServer::Mode mode;
    bool startTls;
    SmtpScript script;
    smtpOutcome want;
  };
  // Starts from a default script, which the first two cases show leads to an accepted mail, and
  // changes one reply or switch.
  auto script = [](auto change) {
    SmtpScript s;
    change(s);
    return s;
  };
  // Neighbouring rows differ in what they prove. A "334 " challenge is an answer other than 235,
  // so it counts as a refused AUTH and asks for new credentials, while a connection dropped at the
  // same point gives unavailable. A refused DATA is a certain failure, but a refusal after the
  // final "." is unknown.
  const Case cases[] = {
      {"accepted over implicit TLS", LineServer::Mode::Tls, false, SmtpScript{}, kSMTPAccepted},
      {"accepted after STARTTLS", LineServer::Mode::Plain, true, SmtpScript{}, kSMTPAccepted},
      {"EHLO refused, HELO", LineServer::Mode::Tls, false, script([](SmtpScript& s) { s.refuseEhlo = true; }),
       kSMTPAccepted},
      {"greeting refused", LineServer::Mode::Tls, false,
       script([](SmtpScript& s) { s.greeting = "554 5.3.2 go away"; }), kUnavailable},
      {"STARTTLS missing", LineServer::Mode::Plain, true, script([](SmtpScript& s) { s.offerStartTls = false; }),
       kUnavailable},
      {"plain server, implicit TLS", LineServer::Mode::Plain, false, SmtpScript{}, kUnavailable},
      {"untrusted certificate", LineServer::Mode::UntrustedTls, false, SmtpScript{}, kUnavailable},
      {"AUTH refused", LineServer::Mode::Tls, false,
       script([](SmtpScript& s) { s.authReply = "535 5.7.8 credentials invalid"; }), kReauth},
      {"AUTH challenged", LineServer::Mode::Tls, false, script([](SmtpScript& s) { s.authReply = "334 "; }),
       kReauth},
      {"dropped at AUTH", LineServer::Mode::Tls, false, script([](SmtpScript& s) { s.dropAtAuth = true; }),
       kUnavailable},
      {"first RCPT refused", LineServer::Mode::Tls, false,
       script([](SmtpScript& s) { s.rcptReplies = {"550 no"}; }), kUnavailable},
      {"DATA refused", LineServer::Mode::Tls, false,
       script([](SmtpScript& s) { s.dataReply = "554 5.5.1 no valid recipients"; }), kUnavailable},
      {"final reply refuses", LineServer::Mode::Tls, false, script([](SmtpScript& s) { s.final = Final::Refuse; }),
       kUnknownPair},
      {"dropped before the final reply", LineServer::Mode::Tls, false,
       script([](SmtpScript& s) { s.final = Final::Drop; }), kUnknownPair},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that lines recorded by one cannot satisfy or spoil the check
    // of another.
    LineServer server(c.mode, [&](ScriptedPeer& p) { runSmtpScript(p, c.script); });
    EXPECT_EQ(send(server, c.startTls), c.want) << c.name;
    // Whatever happened, the password went only where TLS protected it.
    if (c.mode == LineServer::Mode::Plain && c.want != kSMTPAccepted) {
      // Accepted sends are left out of this check because their AUTH rightly goes out after
      // STARTTLS, once the connection is encrypted.
      EXPECT_FALSE(sent(server, "AUTH")) << c.name;
    }
  }
}

TEST_F(SMTPFakeTest, NoCredentialsWithoutTLS) {
  // The server claims STARTTLS but the peer's handshake never happens: the
  // client must not fall back to sending AUTH in the clear.
  LineServer server(LineServer::Mode::Plain, [](ScriptedPeer& p) {
    p.send("220 fake.test ESMTP\r\n");
    while (auto line = p.readLine()) {
      if (line->rfind("EHLO", 0) == 0) p.send("250-fake.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
      else if (*line == "STARTTLS") p.send("220 go ahead\r\n250 injected\r\n");
      else p.send("250 OK\r\n");
    }
  });
  EXPECT_EQ(send(server, true), kUnavailable);
  // The pair is the same for many stages; the missing AUTH line is what shows the password stayed
  // back.
  EXPECT_FALSE(sent(server, "AUTH"));
}

TEST_F(SMTPFakeTest, HELOServerGetsNoBodyParameters) {
  SmtpScript script;
  script.refuseEhlo = true;
  LineServer server(LineServer::Mode::Tls, [&](ScriptedPeer& p) { runSmtpScript(p, script); });
  ASSERT_EQ(send(server, false), kSMTPAccepted);
  EXPECT_TRUE(sent(server, "HELO localhost"));
  auto lines = server.lines();
  // The whole line is compared, since a prefix match would also accept one with BODY=8BITMIME or
  // SMTPUTF8 after it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "MAIL FROM:<sender@example.test>"), lines.end());
  // The lengths are given because a string built from "\0" alone would stop at the NUL and be
  // empty. The AUTH line appears even though a HELO server offers no keywords: authPlain does not
  // ask for one.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "AUTH PLAIN " + base64Encode(std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword)),
            lines.end());
}

TEST_F(SMTPFakeTest, FinalReplyThatNeverComesIsUnknownAtTheDeadline) {
  SmtpScript script;
  script.final = SmtpScript::Final::Silent;
  LineServer server(LineServer::Mode::Tls, [&](ScriptedPeer& p) { runSmtpScript(p, script); });
  // Has to leave time for the handshake and the dialogue up to the final "."; running out sooner
  // would give unavailable instead of unknown.
  adapter.timeouts.session = 400ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(server, false), kUnknownPair);
  // Below the fixture's 5s session limit, so the send must have ended by the 400ms set here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(SMTPFakeTest, ContextDeadlineAndCancelBoundTheSend) {
  SmtpScript script;
  script.final = SmtpScript::Final::Silent;
  {
    LineServer server(LineServer::Mode::Tls, [&](ScriptedPeer& p) { runSmtpScript(p, script); });
    AdapterContext ctx;
    // The adapter keeps its 5s limits, so a return within 4s shows that the context's earlier
    // deadline wins.
    ctx.deadline = TransportClock::now() + 400ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(server, false, sampleTemplate(), ctx), kUnknownPair);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  {
    LineServer server(LineServer::Mode::Tls, [&](ScriptedPeer& p) { runSmtpScript(p, script); });
    CancelToken cancel;
    std::thread canceller([&] {
      // The pause lets the send reach its wait for the final reply. Cancelling during the envelope
      // would yield unavailable, not unknown.
      std::this_thread::sleep_for(300ms);
      cancel.cancel();
    });
    AdapterContext ctx;
    ctx.cancel = &cancel;
    auto start = std::chrono::steady_clock::now();
    // A cancel after the message has gone cannot say whether it was delivered, so it is reported
    // like a missing reply.
    EXPECT_EQ(send(server, false, sampleTemplate(), ctx), kUnknownPair);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // Destroying a thread that was not joined ends the program. The checks above are EXPECT and
    // not ASSERT, so a failure still gets here.
    canceller.join();
  }
  {
    // Cancelled before it began: nothing is opened.
    LineServer server(LineServer::Mode::Tls, [&](ScriptedPeer& p) { runSmtpScript(p, script); });
    CancelToken cancel;
    cancel.cancel();
    AdapterContext ctx;
    ctx.cancel = &cancel;
    // Send looks at the token after checking its input and before dialling, which gives the
    // Connect stage.
    EXPECT_EQ(send(server, false, sampleTemplate(), ctx), kUnavailable);
    EXPECT_EQ(server.connections(), 0);
  }
}

// The real server: what it stored must be byte for byte what we meant to send.
class SMTPAiosmtpdTest : public SMTPFakeTest {
 protected:
  // The server gets the same account the tests log in with, and the clock stands still so that the
  // Date header can be predicted.
  SMTPAiosmtpdTest() : server(kUser, kPassword), clock(*parseRFC3339("2025-03-04T08:15:00Z")) {
    adapter.clock = &clock;
  }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine that cannot start the server
    // reports a skip and not a failure.
    if (!server.unavailable().empty()) GTEST_SKIP() << server.unavailable();
  }

  // Uses the same builder as the adapter, so comparing with it tests the way over the wire,
  // dot-stuffing and line ends included. A mistake in the builder itself would show on both sides,
  // which is why the delivery test also checks some literal text.
  std::string expected(const authorization::MailTemplate& t) {
    mailMessageInput in;
    in.from = kUser;
    in.to = t.To;
    in.subject = t.Subject;
    in.body = t.Body;
    in.runID = kRunID;
    in.domain = std::string(messageIDDomain());
    in.date = clock.now();
    return buildMailMessage(in);
  }

  aq::testing::AiosmtpdServer server;
  aq::testing::ManualClock clock;
};

TEST_F(SMTPAiosmtpdTest, DeliversOverStartTLSAndImplicitTLS) {
  struct Case {
    const char* name;
    bool startTls;
    authorization::MailTemplate mail;
  };
  authorization::MailTemplate ascii;
  ascii.To = {"one@example.test"};
  ascii.Subject = "Plain subject";
  // 57 bytes are 19 groups of three, and each group becomes four characters: 19 * 4 = 76.
  ascii.Body = std::string(57, 'x');  // exactly one 76-character line
  const Case cases[] = {
      {"STARTTLS", true, sampleTemplate()},
      {"implicit TLS", false, ascii},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smtpPolicy policy{c.startTls ? server.startTlsAddress() : server.tlsAddress(), "localhost", c.startTls};
    ASSERT_EQ(adapter.Send({}, policy, credsFor(kUser), c.mail, kRunID), kSMTPAccepted);
    auto messages = server.messages();
    // The server keeps earlier mail, so the count must be 1 after the first case and 2 after the
    // second; back() is then the newest.
    ASSERT_EQ(messages.size(), ++stored);
    const auto& got = messages.back();
    EXPECT_EQ(got.mailFrom, kUser);
    EXPECT_EQ(got.rcptTos, c.mail.To);
    EXPECT_NE(std::find(got.mailOptions.begin(), got.mailOptions.end(), "BODY=8BITMIME"), got.mailOptions.end());
    EXPECT_NE(std::find(got.mailOptions.begin(), got.mailOptions.end(), "SMTPUTF8"), got.mailOptions.end());
    // Equal to the last byte, so neither an added dot nor a changed line end gets through.
    EXPECT_EQ(got.content, expected(c.mail));
  }
  const std::string ascii57 = server.messages().back().content;
  EXPECT_NE(ascii57.find("Subject: Plain subject\r\n"), std::string::npos);
  // The blank line, one line of base64 and its CRLF: a body that fills the line exactly must not
  // be followed by an empty one.
  EXPECT_TRUE(ascii57.ends_with("\r\n\r\n" + base64Encode(std::string(57, 'x')) + "\r\n"));
  // The two characters are E5 91 A8 and E6 8A A5 in UTF-8, nine characters each once encoded. With
  // "_" for the space and "weekly" that makes 25 of the 63 allowed, so one encoded word is enough.
  EXPECT_NE(server.messages().front().content.find("Subject: =?UTF-8?q?=E5=91=A8=E6=8A=A5_weekly?=\r\n"),
            std::string::npos);
}

TEST_F(SMTPAiosmtpdTest, WrongPasswordAndWrongTLSModeStoreNothing) {
  smtpPolicy starttls{server.startTlsAddress(), "localhost", true};
  // The server answers the AUTH, so the blame falls on the credentials and the pair asks for new
  // ones.
  EXPECT_EQ(adapter.Send({}, starttls, credsFor(kUser, "wrong"), sampleTemplate(), kRunID), kReauth);
  // Implicit TLS against the STARTTLS port: the greeting is not a handshake.
  smtpPolicy implicitOnPlain{server.startTlsAddress(), "localhost", false};
  EXPECT_EQ(adapter.Send({}, implicitOnPlain, credsFor(kUser), sampleTemplate(), kRunID), kUnavailable);
  // A name the certificate does not bear.
  smtpPolicy wrongName{server.tlsAddress(), "mail.example.test", false};
  // The wrong name stops the TLS handshake while dialling, before any SMTP line is exchanged.
  EXPECT_EQ(adapter.Send({}, wrongName, credsFor(kUser), sampleTemplate(), kRunID), kUnavailable);
  EXPECT_TRUE(server.messages().empty());
}

}  // namespace
}  // namespace aq::credentials
