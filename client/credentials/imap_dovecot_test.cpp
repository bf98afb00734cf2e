// The IMAP adapter against a real Dovecot with a generated Maildir.
#include <gtest/gtest.h>

#include <chrono>

#include "client/core/fixed_errors.h"
#include "client/credentials/imap_mail.h"
#include "testing/support/dovecot_server.h"
#include "testing/support/test_ca.h"

namespace aq::credentials {
namespace {

using testing::DovecotMessage;
using testing::DovecotServer;

// UTF-8, a quote, a backslash and a brace: it can only travel as a literal.
const std::string kPassword = "p\xC3\xA4sswort \"q\" \\ {3} \xE5\xAF\x86";
const std::string kUser = "alice@example.test";

std::string credentialsFor(const std::string& password) {
  std::string escaped;
  for (char c : password) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"username":")" + kUser + R"(","password":")" + escaped + R"("})";
}

// sys_days counts whole days from 1970-01-01, so utc(1970, 1, 2, 1, 30) gives 86400 + 3600 + 1800
// = 91800. The RFC 3339 texts the tests expect are these same instants.
int64_t utc(int y, unsigned m, unsigned d, int hh, int mm) {
  using namespace std::chrono;
  return sys_days(year_month_day{year(y), month(m), day(d)}).time_since_epoch().count() * 86400 + hh * 3600 +
         mm * 60;
}

// One MIME part: headers, an empty line, then the body. An empty disposition leaves the header out
// altogether. The closing CRLF matters, because multipart puts the next boundary directly behind
// this text and a boundary must start a line.
std::string part(const std::string& type, const std::string& disposition, const std::string& body) {
  std::string out = "Content-Type: " + type + "\r\n";
  if (!disposition.empty()) out += "Content-Disposition: " + disposition + "\r\n";
  return out + "\r\n" + body + "\r\n";
}

// The result starts with its own Content-Type header, so it can stand as the body of message or as
// a part of another multipart. Every element of parts has to end in CRLF.
std::string multipart(const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts) {
  std::string out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& p : parts) out += "--" + boundary + "\r\n" + p;
  return out + "--" + boundary + "--\r\n";
}

// The mime text continues the header block, so it has to begin with a header line and not with an
// empty one. The Date header is the same in each message; IMAP's SINCE and BEFORE go by the
// internal date, which mails() sets separately.
std::string message(const std::string& from, const std::string& subject, const std::string& mime) {
  return "From: " + from + "\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jan 2025 00:00:00 +0000\r\nMIME-Version: 1.0\r\n" + mime;
}

// What no result may ever show.
const char* kContent[] = {"Rechnung", "juergen", "J=C3=BCrgen", "Müller", "boss@", "Quarterly", "发票",
                          "wang@",    "王小明",  "Lunch",       "secret body", "report.pdf"};

std::vector<DovecotMessage> mails() {
  // The body text is also listed in kContent, so a result that carried any of it along would fail
  // the check in search.
  const std::string text = part("text/plain; charset=utf-8", "", "secret body");
  return {
      // 1: UTF-8 sender and subject; two attachments (one "Attachment"), an inline image.
      {message("=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.test>", "=?UTF-8?B?UmVjaG51bmcgTcOkcno=?=",
               multipart("mixed", "b1",
                         {text, part("application/pdf", "Attachment; filename=\"report.pdf\"", "JVBERg=="),
                          part("image/png", "inline", "iVBO"),
                          part("text/csv", "attachment; filename=\"x.csv\"", "a,b")})),
       utc(2025, 1, 10, 8, 15), ""},
      // 2: an alternative inside mixed, one attachment.
      {message("Boss <boss@example.test>", "Quarterly report",
               multipart("mixed", "b2",
                         {multipart("alternative", "b2a",
                                    {text, part("text/html", "", "<p>secret body</p>")}),
                          part("application/pdf", "attachment; filename=\"q.pdf\"", "JVBERg==")})),
       utc(2025, 2, 15, 9, 0), ""},
      // 3: a Chinese subject, plain text.
      {message("boss@example.test", "=?UTF-8?B?5Y+R56WoIDIwMjU=?=", part("text/plain; charset=utf-8", "", "secret body")),
       utc(2025, 3, 20, 12, 0), ""},
      // 4: a Chinese sender; an attached message whose own attachment is not counted.
      {message("=?UTF-8?B?546L5bCP5piO?= <wang@example.test>", "Lunch",
               multipart("mixed", "b4",
                         {text, "Content-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n" +
                                    message("x@example.test", "inner",
                                            multipart("mixed", "b4i",
                                                      {text, part("application/zip", "attachment", "UEsD")}))})),
       utc(2025, 4, 5, 18, 30), ""},
      // 5: outside the searched months.
      {message("boss@example.test", "Old report", text), utc(2024, 11, 30, 7, 0), ""},
      // 6: inline parts only.
      {message("accounts@example.test", "Rechnung April",
               multipart("related", "b6", {text, part("image/gif", "inline", "R0lG")})),
       utc(2025, 5, 1, 6, 45), ""},
      // A folder whose name needs modified UTF-7 ("Entwürfe").
      {message("boss@example.test", "Draft", text), utc(2025, 1, 20, 10, 0), ".Entw&APw-rfe"},
  };
}

// The server is shared by the whole suite, while adapter and policy are new for each test, since
// gtest builds a fresh fixture object every time. A test may therefore change policy freely, but
// must leave the mailboxes as they are; the adapter helps by opening them with EXAMINE.
class ImapDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DovecotServer::Options options;
    options.user = kUser;
    options.password = kPassword;
    options.messages = mails();
    server_ = new DovecotServer(std::move(options));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so a machine without a usable
    // server reports the reason instead of failures.
    if (!server_->unavailable().empty()) GTEST_SKIP() << server_->unavailable();
    adapter.tlsConfig = TlsBaseConfig{false, aq::testing::TestCa::shared().caPem(), 0};
    // The address says where to connect, while "localhost" is the name the certificate has to
    // carry.
    policy = {server_->address(), "localhost", "INBOX"};
  }

  // Runs mail.search with the right password and hands the outcome back unjudged, so callers
  // assert on success themselves. Each successful result is also searched for mail content, which
  // gives every test using this helper that check for free.
  Result<mailResult> search(const std::string& from, const std::string& subject, const std::string& since,
                            const std::string& before, int64_t limit = 20) {
    mailQuery q;
    q.From = from;
    q.Subject = subject;
    q.Since = since;
    q.Before = before;
    q.Limit = limit;
    auto r = adapter.Read({}, policy, credentialsFor(kPassword), "mail.search", q);
    if (r.ok()) {
      std::string shown = json::encode(*r);
      // The list holds raw header spellings such as J=C3=BCrgen next to readable ones such as
      // Müller, because a header could leak before or after decoding.
      for (const char* c : kContent) EXPECT_EQ(shown.find(c), std::string::npos) << c;
      EXPECT_EQ(shown.find(kPassword), std::string::npos);
    }
    return r;
  }

  // Keeps the order of the items, so comparing with a list such as {2, 0} checks the number of
  // results and their order along with the counts.
  static std::vector<int64_t> attachmentCounts(const mailResult& r) {
    std::vector<int64_t> out;
    for (const auto& item : r.Items) out.push_back(item.AttachmentCount);
    return out;
  }

  static DovecotServer* server_;
  imapMail adapter;
  mailPolicy policy;
};

DovecotServer* ImapDovecot::server_ = nullptr;

TEST_F(ImapDovecot, SearchesByDateRangeSenderAndSubject) {
  auto all = search("", "Rechnung", "2025-01-01", "2025-06-01");
  ASSERT_TRUE(all.ok()) << server_->log();
  // Mail 1 gives 2: both spellings of "attachment" count and the inline image does not. Mail 6 has
  // just an inline image and gives 0.
  EXPECT_EQ(attachmentCounts(*all), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(all->Items[0].Date, "2025-01-10T08:15:00Z");
  EXPECT_EQ(all->Items[1].Date, "2025-05-01T06:45:00Z");
  EXPECT_LT(all->Items[0].UID, all->Items[1].UID);
  for (const auto& item : all->Items) {
    EXPECT_TRUE(item.MatchedSearch);
    EXPECT_NE(item.UIDValidity, 0u);
  }

  // BEFORE excludes its own day and everything later, so mail 6 of 1 May drops out and mail 1
  // remains.
  auto early = search("", "Rechnung", "2025-01-01", "2025-03-01");
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->Items.size(), 1u);

  // By sender: the 2024 message lies outside; with limit 1 only the newest stays.
  auto boss = search("boss@example.test", "", "2025-01-01", "2025-06-01");
  ASSERT_TRUE(boss.ok());
  // Mail 2 has one attachment and mail 3 none. The draft has the same sender and a date in range,
  // but lies in another folder and must not appear.
  EXPECT_EQ(attachmentCounts(*boss), (std::vector<int64_t>{1, 0}));
  auto newest = search("boss@example.test", "", "2025-01-01", "2025-06-01", 1);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->Items.size(), 1u);
  EXPECT_EQ(newest->Items[0].UID, boss->Items[1].UID);
  // Starting in June 2024 brings in mail 5 of 30 November 2024 besides mails 2 and 3.
  auto wide = search("boss@example.test", "", "2024-06-01", "2025-06-01");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->Items.size(), 3u);

  auto none = search("nobody@example.test", "", "2025-01-01", "2025-06-01");
  // Finding nothing is a success with an empty list, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Items.empty());
}

TEST_F(ImapDovecot, SearchesUtf8SendersAndSubjects) {
  auto invoice = search("", "发票", "2025-01-01", "2025-06-01");
  ASSERT_TRUE(invoice.ok());
  ASSERT_EQ(invoice->Items.size(), 1u);
  // The date identifies mail 3, whose subject is stored as an encoded word: the server has to
  // decode it before comparing.
  EXPECT_EQ(invoice->Items[0].Date, "2025-03-20T12:00:00Z");

  auto march = search("", "März", "2025-01-01", "2025-06-01");
  ASSERT_TRUE(march.ok());
  EXPECT_EQ(attachmentCounts(*march), (std::vector<int64_t>{2}));

  // The name stands only in the encoded display name of mail 1; its address spells it differently,
  // so a match on the address alone would not do.
  auto mueller = search("Müller", "", "2025-01-01", "2025-06-01");
  ASSERT_TRUE(mueller.ok());
  EXPECT_EQ(attachmentCounts(*mueller), (std::vector<int64_t>{2}));

  // The attached message counts once; the attachment inside it does not.
  auto wang = search("王小明", "", "2025-01-01", "2025-06-01");
  ASSERT_TRUE(wang.ok());
  EXPECT_EQ(attachmentCounts(*wang), (std::vector<int64_t>{1}));
}

// A read repeats the search criteria and adds the UID and UIDVALIDITY that an earlier search
// returned. All of them must hold, which the three reads below test one by one.
TEST_F(ImapDovecot, ReadsOneUidOnlyUnderItsUidValidity) {
  auto found = search("", "Quarterly", "2025-01-01", "2025-06-01");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->Items.size(), 1u);
  mailQuery q;
  q.Subject = "Quarterly";
  q.Since = "2025-01-01";
  q.Before = "2025-06-01";
  q.Limit = 1;
  q.UID = found->Items[0].UID;
  q.UIDValidity = found->Items[0].UIDValidity;
  auto read = adapter.Read({}, policy, credentialsFor(kPassword), "mail.read", q);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->Items.size(), 1u);
  EXPECT_EQ(read->Items[0].UID, q.UID);
  EXPECT_EQ(read->Items[0].AttachmentCount, 1);

  // The UID no longer matches the criteria: an empty list.
  q.Subject = "Lunch";
  // "Lunch" belongs to mail 4 while the UID is that of mail 2. SEARCH joins its keys with AND, so
  // no message fits both.
  auto moved = adapter.Read({}, policy, credentialsFor(kPassword), "mail.read", q);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->Items.empty());

  // The subject is put back so that the changed UIDVALIDITY is the sole reason for the refusal.
  q.Subject = "Quarterly";
  q.UIDValidity += 1;
  auto stale = adapter.Read({}, policy, credentialsFor(kPassword), "mail.read", q);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().is(kErrSecureInputUnavailable));
}

TEST_F(ImapDovecot, ValidatesTheLoginAndTheMailbox) {
  EXPECT_TRUE(adapter.Validate({}, policy, credentialsFor(kPassword)).ok()) << server_->log();

  // Besides a plainly wrong password, one has an extra character at the end and one stops before
  // the first space. The last would pass if the password were cut off on its way to the server.
  for (const std::string& wrong : {std::string("wrong"), kPassword + "x", std::string("p\xC3\xA4sswort")}) {
    Status s = adapter.Validate({}, policy, credentialsFor(wrong));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(kErrReauthRequired));
    // The query is filled in completely because Read checks it before connecting; an invalid one
    // would fail with the other error and never reach the login.
    mailQuery q;
    q.Subject = "x";
    q.Since = "2025-01-01";
    q.Before = "2025-02-01";
    q.Limit = 5;
    auto r = adapter.Read({}, policy, credentialsFor(wrong), "mail.search", q);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kErrReauthRequired));
    EXPECT_EQ(r.error().message().find(wrong), std::string::npos);
  }

  // Given in UTF-8, the name has to reach the server as Entw&APw-rfe, the folder of the last
  // message in mails().
  policy.Mailbox = "Entwürfe";
  EXPECT_TRUE(adapter.Validate({}, policy, credentialsFor(kPassword)).ok());
  auto drafts = search("boss@example.test", "", "2025-01-01", "2025-06-01");
  ASSERT_TRUE(drafts.ok());
  ASSERT_EQ(drafts->Items.size(), 1u);
  // This is the draft's date, which shows that the search ran in the chosen folder and not in
  // INBOX.
  EXPECT_EQ(drafts->Items[0].Date, "2025-01-20T10:00:00Z");

  // Here the login succeeds and EXAMINE fails, so the error must not ask for a new credential.
  policy.Mailbox = "Entwurf";
  Status missing = adapter.Validate({}, policy, credentialsFor(kPassword));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(kErrSecureInputUnavailable));

  // The certificate is checked against the configured name.
  policy.Mailbox = "inbox";
  // Mailbox and password are valid again, which leaves the server name as the one thing that can
  // fail.
  policy.ServerName = "imap.example.test";
  Status misnamed = adapter.Validate({}, policy, credentialsFor(kPassword));
  ASSERT_FALSE(misnamed.ok());
  EXPECT_TRUE(misnamed.error().is(kErrSecureInputUnavailable));
}

}  // namespace
}  // namespace aq::credentials
