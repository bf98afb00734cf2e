// The IMAP adapter against scripted servers: the failures and odd answers a
// real server will not give on demand.
#include "client/credentials/imap_mail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "client/core/fixed_errors.h"
#include "client/credentials/imap_client.h"
#include "testing/fakes/line_server.h"
#include "testing/support/test_ca.h"

namespace aq::credentials {
namespace {

using namespace std::chrono_literals;
using testing::LineServer;
using testing::ScriptedPeer;

// Plays a scripted IMAP server over TLS and checks what the adapter returns, which error a failure
// turns into and, where it matters, which commands were sent. A test sets hooks on a FakeImap,
// hands its script to a LineServer and calls the adapter through a Fixture pointed at that server.
// The script answers while the test waits inside the adapter's call, so hooks are set before the
// call, and the list of received commands, which both sides use, is kept under a mutex. The last
// two tests call the mailbox-name and date functions directly, without a server.
const char* kPassword = "s3cr\xC3\xA9t \"pw\" {5}";  // UTF-8, quotes and a brace: a literal
const std::string kCredentials = R"({"username":"alice@example.test","password":"s3cr\u00e9t \"pw\" {5}"})";

// One command with its literals taken inline; synchronising literals get
// their continuation request.
std::optional<std::string> readCommand(ScriptedPeer& p) {
  auto line = p.readLine();
  if (!line) return std::nullopt;
  std::string command = *line;
  for (;;) {
    // A command goes on after this line only if the line ends in a literal header such as "{19}"
    // or "{19+}". A brace elsewhere is plain text, which is why the last character is tested too.
    size_t open = command.rfind('{');
    if (open == std::string::npos || command.back() != '}') return command;
    std::string n = command.substr(open + 1, command.size() - open - 2);
    // A trailing '+' marks a literal that the client sends without waiting. For the plain form the
    // client holds its bytes back until the "+" line arrives, so without that reply both sides
    // would wait for each other.
    bool plus = !n.empty() && n.back() == '+';
    if (plus) n.pop_back();
    if (!plus) p.send("+ go on\r\n");
    auto bytes = p.readExact(std::stoul(n));
    auto rest = p.readLine();
    if (!bytes || !rest) return std::nullopt;
    // The closing '>' also ends the loop properly: the test password itself ends in "{5}", and
    // without the bracket that text would be read as the header of another literal.
    command = command.substr(0, open) + "<" + *bytes + ">" + *rest;
  }
}

std::string tagOf(const std::string& command) { return command.substr(0, command.find(' ')); }
std::string verbOf(const std::string& command) {
  size_t sp = command.find(' ');
  size_t sp2 = command.find(' ', sp + 1);
  std::string verb = command.substr(sp + 1, sp2 - sp - 1);
  // UID is only a prefix, so the next word is added: "a3 UID SEARCH CHARSET ..." gives "UID
  // SEARCH". The script's dispatch and dropOn compare against this two-word form.
  if (verb == "UID") verb += " " + command.substr(sp2 + 1, command.find(' ', sp2 + 1) - sp2 - 1);
  return verb;
}

// A small IMAP server; each hook returns the lines that answer a command
// (the tagged line included, "TAG" standing for the command's tag).
struct FakeImap {
  std::string greeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready";
  std::function<std::vector<std::string>(const std::string&)> login = [](const std::string&) {
    return std::vector<std::string>{"TAG OK [CAPABILITY IMAP4rev1] logged in"};
  };
  std::function<std::vector<std::string>(const std::string&)> examine = [](const std::string&) {
    return std::vector<std::string>{"* 3 EXISTS", "* OK [UIDVALIDITY 77] ok", "TAG OK [READ-ONLY] done"};
  };
  std::function<std::vector<std::string>(const std::string&)> search = [](const std::string&) {
    return std::vector<std::string>{"* SEARCH 3", "TAG OK done"};
  };
  std::function<std::vector<std::string>(const std::string&)> fetch = [](const std::string&) {
    return std::vector<std::string>{
        R"(* 1 FETCH (UID 3 INTERNALDATE "04-Mar-2025 10:15:00 +0200" BODYSTRUCTURE ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 4 1 NIL NIL NIL NIL)))",
        "TAG OK done"};
  };
  // Set to drop the connection instead of answering that verb.
  std::string dropOn;

  std::mutex mu;
  std::vector<std::string> received;  // whole commands, literals inline as <...>
  // Returns a copy, so a test can index it or call back() on it without holding the mutex.
  // Commands pile up over all connections made to the same fake.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  std::vector<std::string> verbs() {
    std::vector<std::string> out;
    for (const std::string& c : commands()) out.push_back(verbOf(c));
    return out;
  }

  LineServer::Script script() {
    // The script captures this, so the FakeImap has to outlive the server that runs it; the tests
    // declare it first for that reason.
    return [this](ScriptedPeer& p) {
      p.send(greeting + "\r\n");
      while (auto command = readCommand(p)) {
        {
          std::lock_guard<std::mutex> lock(mu);
          // Recorded before anything is answered or dropped. Once the adapter has an answer, its
          // command is therefore already in the list, and a command named by dropOn is listed as
          // well.
          received.push_back(*command);
        }
        std::string verb = verbOf(*command);
        if (verb == dropOn) return p.close();
        std::vector<std::string> answer;
        if (verb == "LOGIN") answer = login(*command);
        if (verb == "EXAMINE") answer = examine(*command);
        if (verb == "UID SEARCH") answer = search(*command);
        if (verb == "UID FETCH") answer = fetch(*command);
        // An unknown verb and a hook that returns an empty list both end up here. The client gets
        // a refusal at once instead of waiting for its deadline.
        if (answer.empty()) answer = {"TAG BAD unexpected"};
        bool tagged = false;
        for (std::string line : answer) {
          if (line.rfind("TAG ", 0) == 0) {
            // Only the three letters are replaced and the space after them stays: for command a3,
            // "TAG OK done" goes out as "a3 OK done".
            line = tagOf(*command) + line.substr(3);
            tagged = true;
          }
          p.send(line + "\r\n");
        }
        // An answer cut short ends with the connection.
        if (!tagged) return p.close();
      }
    };
  }
};

// The adapter with inputs that succeed against a default FakeImap. Tests then spoil or narrow
// single fields, so a new default here affects nearly all of them.
struct Fixture {
  imapMail adapter;
  mailPolicy policy;
  mailQuery query;

  explicit Fixture(const LineServer& server) {
    // The test CA takes the place of the system's roots, and ServerName is what the certificate is
    // checked against. Address only says where to connect, so the two can be changed separately.
    adapter.tlsConfig = TlsBaseConfig{false, aq::testing::TestCa::shared().caPem(), 0};
    policy.Address = server.address();
    policy.ServerName = "localhost";
    policy.Mailbox = "INBOX";
    // A script that forgets to answer fails its test in seconds, not 30.
    adapter.timeouts.command = 5s;
    query.Subject = "Rechnung für März";
    query.Since = "2025-01-01";
    query.Before = "2025-06-01";
    query.Limit = 20;
  }
  // Uses kCredentials each time and, by default, a context without a cancel token. A test that
  // needs other credentials calls adapter.Read itself. Each call opens a new connection and logs
  // in again.
  Result<mailResult> read(const AdapterContext& ctx = {}, std::string_view action = "mail.search") {
    return adapter.Read(ctx, policy, kCredentials, action, query);
  }
};

TEST(ImapMail, SearchesAndFetchesMetadataOnly) {
  FakeImap fake;
  LineServer server(LineServer::Mode::Tls, fake.script());
  Fixture f(server);
  auto r = f.read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Items.size(), 1u);
  // The whole encoding is compared, so an extra field in the answer fails the test too. The
  // validity 77 comes from the EXAMINE answer, and 10:15 at +0200 becomes 08:15 UTC.
  EXPECT_EQ(json::encode(*r), R"({"items":[{"uid":3,"uid_validity":77,"date":"2025-03-04T08:15:00Z",)"
                              R"("matched_search":true,"attachment_count":0}],"untrusted_content":true,)"
                              R"("output_policy":"metadata-only-v1"})");
  // Greeting, LOGIN, EXAMINE, one search, one fetch: nothing else, no LOGOUT.
  EXPECT_EQ(fake.verbs(), (std::vector<std::string>{"LOGIN", "EXAMINE", "UID SEARCH", "UID FETCH"}));
  // These are the bytes as they were sent, with literal headers and line ends, whereas
  // fake.commands() has the literals folded in as <...>. Wire format can only be checked here.
  std::string sent = server.received();
  // Without LITERAL+ the password and the UTF-8 subject go as synchronising literals.
  EXPECT_NE(sent.find(std::string(" {") + std::to_string(std::strlen(kPassword)) + "}\r\n" + kPassword + "\r\n"),
            std::string::npos);
  // The literal's length counts bytes, not characters: the subject has 17 characters, of which ü
  // and ä take two bytes each, hence {19}. The tags count up from a1, so a3 is the third command.
  EXPECT_NE(sent.find("a3 UID SEARCH CHARSET UTF-8 SINCE 1-Jan-2025 BEFORE 1-Jun-2025 SUBJECT {19}\r\n"
                      "Rechnung f\xC3\xBCr M\xC3\xA4rz\r\n"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("a2 EXAMINE INBOX\r\n"), std::string::npos);
  EXPECT_NE(sent.find("a4 UID FETCH 3 (UID INTERNALDATE BODYSTRUCTURE)\r\n"), std::string::npos);
}

TEST(ImapMail, RetriesOnceInUsAsciiWhenTheCharsetIsRefused) {
  FakeImap fake;
  fake.search = [](const std::string& c) {
    if (c.find("CHARSET UTF-8") != std::string::npos) {
      return std::vector<std::string>{"TAG NO [BADCHARSET (US-ASCII)] no such charset"};
    }
    return std::vector<std::string>{"* SEARCH 3", "TAG OK done"};
  };
  LineServer server(LineServer::Mode::Tls, fake.script());
  Fixture f(server);
  // Plain ASCII, so the same subject is valid under both charsets.
  f.query.Subject = "invoice";
  auto r = f.read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(fake.verbs(),
            (std::vector<std::string>{"LOGIN", "EXAMINE", "UID SEARCH", "UID SEARCH", "UID FETCH"}));
  // Index 3 is the second search: LOGIN is 0, EXAMINE 1 and the refused UTF-8 search 2.
  EXPECT_NE(fake.commands()[3].find("CHARSET US-ASCII"), std::string::npos);

  // A plain refusal is not retried, and a second BADCHARSET is final.
  for (const char* answer : {"TAG NO search failed", "TAG NO [BADCHARSET] still no"}) {
    FakeImap refusing;
    refusing.search = [answer](const std::string&) { return std::vector<std::string>{answer}; };
    LineServer s(LineServer::Mode::Tls, refusing.script());
    Fixture g(s);
    auto failed = g.read();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is(kErrSecureInputUnavailable));
    // LOGIN, EXAMINE and one search make 3 commands; BADCHARSET adds one repeat and makes 4. The
    // repeat is expected even though this subject is not ASCII and the answer names no charset to
    // use instead.
    EXPECT_EQ(refusing.verbs().size(), std::string(answer).find("BADCHARSET") != std::string::npos ? 4u : 3u);
  }
}

TEST(ImapMail, RefusedLoginAsksForNewCredentials) {
  // A connection that closes in answer to LOGIN must give the same result as an explicit NO. With
  // drop set, the login hook is never reached, because dropOn is tested first.
  for (bool drop : {false, true}) {
    FakeImap fake;
    fake.login = [](const std::string&) {
      return std::vector<std::string>{"TAG NO [AUTHENTICATIONFAILED] Authentication failed."};
    };
    if (drop) fake.dropOn = "LOGIN";
    LineServer server(LineServer::Mode::Tls, fake.script());
    Fixture f(server);
    auto r = f.read();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kErrReauthRequired)) << drop;
    // The message is the bare code, so the server's "Authentication failed." must not show up in
    // it.
    EXPECT_EQ(r.error().message(), "reauth_required");
    // Validate logs in over a connection of its own and has to sort the failure the same way as
    // Read.
    EXPECT_TRUE(f.adapter.Validate({}, f.policy, kCredentials).error().is(kErrReauthRequired));
  }
}

TEST(ImapMail, EveryOtherFailureIsOpaque) {
  struct Case {
    const char* name;
    std::function<void(FakeImap&)> edit;
  } cases[] = {
      {"greeting BYE", [](FakeImap& f) { f.greeting = "* BYE go away"; }},
      {"examine refused", [](FakeImap& f) { f.examine = [](auto&) { return std::vector<std::string>{"TAG NO nope"}; }; }},
      {"no UIDVALIDITY",
       [](FakeImap& f) { f.examine = [](auto&) { return std::vector<std::string>{"TAG OK [READ-ONLY] done"}; }; }},
      {"dropped in search", [](FakeImap& f) { f.dropOn = "UID SEARCH"; }},
      {"bad search answer",
       [](FakeImap& f) { f.search = [](auto&) { return std::vector<std::string>{"* SEARCH 3 x", "TAG OK"}; }; }},
      {"fetch refused", [](FakeImap& f) { f.fetch = [](auto&) { return std::vector<std::string>{"TAG BAD no"}; }; }},
      // The connection goes in the middle of a FETCH response's literal.
      {"dropped mid-fetch",
       [](FakeImap& f) {
         // The literal promises 26 bytes, the length of a full date, but "04-Mar" and its line end
         // supply only 8. With no tagged line in the list, the script then closes the connection.
         f.fetch = [](auto&) { return std::vector<std::string>{"* 1 FETCH (UID 3 INTERNALDATE {26}", "04-Mar"}; };
       }},
      {"hostile literal",
       [](FakeImap& f) {
         // The announced length, about 93 GiB, does not fit in 32 bits. No such bytes follow; the
         // script closes the connection after this line.
         f.fetch = [](auto&) { return std::vector<std::string>{"* 1 FETCH (UID 3 BODYSTRUCTURE {99999999999}"}; };
       }},
  };
  // Each case breaks one stage of an exchange that otherwise succeeds, and all must end in the
  // same error. A single bad token is enough: "* SEARCH 3 x" fails the call rather than yielding
  // UID 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImap fake;
    c.edit(fake);
    // Whatever a script sends last, the connection then ends.
    auto inner = fake.script();
    LineServer server(LineServer::Mode::Tls, [&](ScriptedPeer& p) {
      inner(p);
      p.close();
    });
    Fixture f(server);
    auto r = f.read();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable));
  }
}

TEST(ImapMail, CountsAttachmentsThroughNestedStructures) {
  FakeImap fake;
  // The four UIDs asked for. The fetch answers below also bring UID 99, which must be dropped, and
  // UID 13 twice.
  fake.search = [](auto&) { return std::vector<std::string>{"* SEARCH 11 12 13 14", "TAG OK"}; };
  // One string may end inside a literal and the next go on with it: {8} covers "r(e).pdf", whose
  // parentheses must not count as nesting. The flags-only answer for UID 12 must not pass for its
  // metadata, or the full answer after it would be lost as a repeat.
  fake.fetch = [](auto&) {
    return std::vector<std::string>{
        "* 9 EXISTS",
        "* OK [ALERT] unrelated news",
        // An unsolicited flag update carries a UID but neither date nor structure.
        R"imap(* 2 FETCH (UID 12 FLAGS (\Seen)))imap",
        // Two "Attachment" parts and an inline one, the filename as a literal,
        // with extension data everywhere.
        R"imap(* 1 FETCH (UID 11 INTERNALDATE " 1-Feb-2025 00:30:00 +0100" BODYSTRUCTURE (("TEXT" "PLAIN" ("CHARSET" "UTF-8") NIL NIL "8BIT" 10 1 NIL ("INLINE" NIL) NIL NIL))imap"
        R"imap( ("APPLICATION" "PDF" ("NAME" {8})imap",
        R"imap(r(e).pdf) NIL NIL "BASE64" 100 NIL ("Attachment" ("FILENAME" "r.pdf")) NIL NIL) ("IMAGE" "PNG" NIL NIL NIL "BASE64" 50 NIL ("ATTACHMENT" NIL) ("EN") "loc" (1 2 (3))) "MIXED" ("BOUNDARY" "x") NIL NIL NIL)))imap",
        // Nested: alternative inside mixed, an attached message whose own
        // attachment is not counted again, and a multipart that is itself
        // marked as an attachment.
        R"imap(* 2 FETCH (UID 12 INTERNALDATE "31-Dec-2024 23:59:59 -0500" BODYSTRUCTURE ((("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1) ("TEXT" "HTML" NIL NIL NIL "7BIT" 1 1) "ALTERNATIVE") ("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 500 (NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL) ("APPLICATION" "ZIP" NIL NIL NIL "BASE64" 9 NIL ("attachment" NIL) NIL NIL) 20 NIL ("attachment" ("filename" "m.eml")) NIL NIL) (("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1 NIL ("attachment" NIL) NIL NIL) "MIXED" NIL ("attachment" NIL) NIL NIL) "MIXED" NIL NIL NIL NIL)))imap",
        // A single-part message that is an attachment; then a UID that was
        // not asked for, and one answered twice.
        R"imap(* 3 FETCH (UID 13 INTERNALDATE "15-Jan-2025 12:00:00 +0000" BODYSTRUCTURE ("APPLICATION" "OCTET-STREAM" NIL NIL NIL "BASE64" 10 NIL ("attachment" NIL) NIL NIL)))imap",
        R"imap(* 4 FETCH (UID 99 INTERNALDATE "15-Jan-2025 12:00:00 +0000" BODYSTRUCTURE ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)))imap",
        R"imap(* 3 FETCH (UID 13 INTERNALDATE "15-Jan-2025 12:00:00 +0000" BODYSTRUCTURE ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)))imap",
        // Extension data without a disposition at all (BODY-style short form).
        R"imap(* 5 FETCH (UID 14 BODYSTRUCTURE ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1) INTERNALDATE "01-Mar-2025 08:00:00 +0000"))imap",
        "TAG OK done"};
  };
  LineServer server(LineServer::Mode::Tls, fake.script());
  Fixture f(server);
  auto r = f.read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // An ASSERT, because the loop below indexes four items and must not run on a shorter list.
  ASSERT_EQ(r->Items.size(), 4u);
  // UID 11 has 2 because the disposition is matched whatever its case and INLINE does not count.
  // UID 12 has 3: the attached message, the marked text part and the marked multipart around it,
  // but not the ZIP inside the message. UID 13 keeps its first answer, giving 1; its second would
  // give 0. Dates are shifted to UTC, so UID 12 moves from 31 December at -0500 into the next
  // year.
  struct Want {
    uint32_t uid;
    const char* date;
    int64_t attachments;
  } want[] = {{11, "2025-01-31T23:30:00Z", 2},
              {12, "2025-01-01T04:59:59Z", 3},
              {13, "2025-01-15T12:00:00Z", 1},
              {14, "2025-03-01T08:00:00Z", 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->Items[i].UID, want[i].uid);
    EXPECT_EQ(r->Items[i].Date, want[i].date);
    EXPECT_EQ(r->Items[i].AttachmentCount, want[i].attachments) << want[i].uid;
  }
}

TEST(ImapMail, KeepsTheLastLimitUids) {
  FakeImap fake;
  std::string searchLine = "* SEARCH";
  for (int uid = 101; uid <= 125; ++uid) searchLine += " " + std::to_string(uid);
  fake.search = [&](auto&) { return std::vector<std::string>{searchLine, "TAG OK"}; };
  // Answers for all 25 messages whatever was asked, so the adapter itself has to ignore 101 to
  // 105.
  fake.fetch = [](const std::string& c) {
    std::vector<std::string> out;
    for (int uid = 101; uid <= 125; ++uid) {
      out.push_back("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                    R"( INTERNALDATE "01-Mar-2025 08:00:00 +0000" BODYSTRUCTURE ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 1 1)))");
    }
    out.push_back("TAG OK");
    (void)c;
    return out;
  };
  LineServer server(LineServer::Mode::Tls, fake.script());
  Fixture f(server);
  auto r = f.read();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Items.size(), 20u);
  // With 25 matches and a limit of 20 the highest UIDs stay: 125 - 20 + 1 = 106. They are still
  // returned in ascending order.
  EXPECT_EQ(r->Items.front().UID, 106u);
  EXPECT_EQ(r->Items.back().UID, 125u);
  std::string fetchLine = fake.commands().back();
  EXPECT_NE(fetchLine.find("UID FETCH 106,107,"), std::string::npos);
  EXPECT_NE(fetchLine.find(",125 (UID"), std::string::npos);

  // Nothing found: success with the empty list and no fetch.
  FakeImap empty;
  empty.search = [](auto&) { return std::vector<std::string>{"* SEARCH", "TAG OK"}; };
  LineServer s2(LineServer::Mode::Tls, empty.script());
  Fixture g(s2);
  auto none = g.read();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::encode(*none), R"({"items":[],"untrusted_content":true,"output_policy":"metadata-only-v1"})");
  // The search is the last command. IMAP has no empty UID set, so a FETCH for no messages could
  // not even be written.
  EXPECT_EQ(empty.verbs().back(), "UID SEARCH");
}

TEST(ImapMail, ReadChecksUidValidityBeforeSearching) {
  FakeImap fake;
  LineServer server(LineServer::Mode::Tls, fake.script());
  Fixture f(server);
  f.query.Limit = 1;
  f.query.UID = 3;
  // The fake mailbox reports 77. A UID names a message only together with its UIDVALIDITY, so with
  // 76 the number 3 could mean another message, and the call must stop right after EXAMINE.
  f.query.UIDValidity = 76;
  auto stale = f.read({}, "mail.read");
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().is(kErrSecureInputUnavailable));
  EXPECT_EQ(fake.verbs().back(), "EXAMINE");

  f.query.UIDValidity = 77;
  auto fresh = f.read({}, "mail.read");
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->Items.size(), 1u);
  // The second to last command is the search, the last being the fetch. The UID has to be among
  // the search criteria, since the fake answers 3 to any search.
  EXPECT_NE(fake.commands()[fake.commands().size() - 2].find(" UID 3"), std::string::npos);
}

TEST(ImapMail, DeadlinesAndCancelEndTheCall) {
  // A greeting that never comes.
  LineServer silent(LineServer::Mode::Tls, [](ScriptedPeer& p) { p.waitForClose(); });
  Fixture f(silent);
  // Only the greeting's limit is shortened, as this server never gets as far as a command.
  f.adapter.timeouts.greeting = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = f.read();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A command that is never answered: its own deadline, re-armed per command.
  FakeImap stalls;
  stalls.examine = [](auto&) {
    std::this_thread::sleep_for(150ms);
    return std::vector<std::string>{"* OK [UIDVALIDITY 77] ok", "TAG OK done"};
  };
  stalls.search = [](auto&) {
    std::this_thread::sleep_for(150ms);
    return std::vector<std::string>{"* SEARCH", "TAG OK done"};
  };
  LineServer slow(LineServer::Mode::Tls, stalls.script());
  Fixture g(slow);
  g.adapter.timeouts.command = 400ms;
  EXPECT_TRUE(g.read().ok());  // 300 ms of commands in all, but each within its own 400
  // Now shorter than the 150 ms that the EXAMINE hook sleeps, so that command runs out of time
  // before the search is reached.
  g.adapter.timeouts.command = 100ms;
  auto late = g.read();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is(kErrSecureInputUnavailable));

  // The caller's cancel closes the connection while a command waits.
  FakeImap hangs;
  hangs.examine = [](auto&) {
    std::this_thread::sleep_for(1s);
    return std::vector<std::string>{"TAG OK late"};
  };
  LineServer hanging(LineServer::Mode::Tls, hangs.script());
  Fixture h(hanging);
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  start = std::chrono::steady_clock::now();
  // The context holds a pointer to the token, so the token must live until both the read and the
  // cancelling thread are done.
  AdapterContext ctx{&token, std::nullopt};
  auto cancelled = h.read(ctx);
  // Joined before the first ASSERT, which returns from the test when it fails; destroying a thread
  // that is still joinable would end the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(kErrSecureInputUnavailable));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ImapMail, RefusesBadInputBeforeConnecting) {
  FakeImap fake;
  LineServer server(LineServer::Mode::Tls, fake.script());
  Fixture f(server);
  // A case without a third value keeps the valid credentials, so its edit alone causes the
  // refusal. In "password LF" the \n is a JSON escape that becomes a real line feed only after
  // decoding.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    std::string credentials = kCredentials;
  } cases[] = {
      {"no port", [](Fixture& x) { x.policy.Address = "127.0.0.1"; }},
      {"empty port", [](Fixture& x) { x.policy.Address = "127.0.0.1:"; }},
      {"empty host", [](Fixture& x) { x.policy.Address = ":993"; }},
      {"no server name", [](Fixture& x) { x.policy.ServerName.clear(); }},
      {"empty mailbox", [](Fixture& x) { x.policy.Mailbox.clear(); }},
      {"mailbox 129", [](Fixture& x) { x.policy.Mailbox = std::string(129, 'm'); }},
      {"mailbox LF", [](Fixture& x) { x.policy.Mailbox = "IN\nBOX"; }},
      {"invalid query", [](Fixture& x) { x.query.Limit = 0; }},
      {"password LF", [](Fixture&) {}, R"({"username":"a","password":"x\ny"})"},
      {"extra key", [](Fixture&) {}, R"({"username":"a","password":"x","host":"y"})"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that one edit does not carry over into the next.
    Fixture x(server);
    c.edit(x);
    auto r = x.adapter.Read({}, x.policy, c.credentials, "mail.search", x.query);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable)) << c.name;
  }
  // One check covers all the cases above. It has to stay ahead of the fixtures below, which do
  // connect.
  EXPECT_EQ(server.connections(), 0);
  Fixture ok(server);
  // The longest name accepted, next to the refused 129 above.
  ok.policy.Mailbox = std::string(128, 'm');
  EXPECT_TRUE(ok.read().ok());

  // Nothing listening, and a certificate for another name.
  Fixture away(server);
  away.policy.Address = "127.0.0.1:1";
  EXPECT_TRUE(away.read().error().is(kErrSecureInputUnavailable));
  Fixture other(server);
  // The server is reachable and its CA is trusted by the fixture; only the expected name differs,
  // and that alone must fail the call.
  other.policy.ServerName = "imap.example.test";
  EXPECT_TRUE(other.read().error().is(kErrSecureInputUnavailable));
}

TEST(ImapMailboxName, ModifiedUtf7) {
  // Only INBOX is folded to upper case; other names keep theirs. A literal & becomes "&-", and
  // other non-ASCII runs become base64 of their UTF-16 units: ü is 00 FC, hence "&APw-". Base64's
  // '/' is written as ',', as in "&U,BTFw-", because '/' commonly separates mailbox levels.
  // U+1F4E7 is encoded as the pair D83D DCE7.
  struct Case {
    std::string in;
    // nullopt stands for a name that is not valid UTF-8, such as one cut off after a lead byte.
    std::optional<std::string> out;
  } cases[] = {
      {"inbox", "INBOX"},
      {"InBoX", "INBOX"},
      {"Archive/2024", "Archive/2024"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"Entw\xC3\xBC" "rfe", "Entw&APw-rfe"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},  // RFC 3501's example
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xF0\x9F\x93\xA7", "&2D3c5w-"},  // outside the BMP: a surrogate pair
      {"bad\xC3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(imapMailboxName(c.in), c.out) << c.in;
}

TEST(ImapInternalDate, ReadsZonesAndPaddedDays) {
  // The four accepted forms name one instant, 2025-03-04 08:15:00 UTC. The zone is subtracted,
  // minutes included: 23:45 on 3 March at -0830 is 8 h 30 min earlier than UTC's clock and so
  // lands on 08:15 the next day.
  EXPECT_EQ(parseImapInternalDate("04-Mar-2025 10:15:00 +0200"), 1741076100);
  EXPECT_EQ(parseImapInternalDate(" 4-Mar-2025 10:15:00 +0200"), 1741076100);
  EXPECT_EQ(parseImapInternalDate("4-mar-2025 08:15:00 +0000"), 1741076100);
  EXPECT_EQ(parseImapInternalDate("03-Mar-2025 23:45:00 -0830"), 1741076100);
  // A day the month does not have is refused rather than rolled over into March.
  EXPECT_FALSE(parseImapInternalDate("31-Feb-2025 10:15:00 +0200"));
  EXPECT_FALSE(parseImapInternalDate("04-Mar-2025 10:15 +0200"));
  EXPECT_FALSE(parseImapInternalDate("04-Foo-2025 10:15:00 +0200"));
}

}  // namespace
}  // namespace aq::credentials
