/*
 * Pins the exact bytes of the mail that the SMTP adapter sends. The subject, date and base64 tests
 * each feed one helper with inputs whose output is written out or computed beside them. The last
 * test then joins the helpers through buildMailMessage, so a changed helper shows both in its own
 * test and in the whole message.
 */
#include "client/credentials/smtp_message.h"

#include <gtest/gtest.h>

#include "client/base/encoding.h"

namespace aq::credentials {
namespace {

// The choice to encode is made for the subject as a whole: "a=b?c_d" passes unchanged alone, but
// once an "é" follows, its "=", "?" and "_" are escaped too. Inside a word a space is written "_",
// so a real underscore has to become "=5F" to stay distinct.
TEST(MailSubject, EncodesOnlyWhatIsNotPrintableASCII) {
  struct Case {
    std::string subject;
    std::string header;
  };
  const Case cases[] = {
      {"Weekly report", "Weekly report"},
      {"tab\tstays", "tab\tstays"},
      {"a=b?c_d", "a=b?c_d"},
      {"你好", "=?UTF-8?q?=E4=BD=A0=E5=A5=BD?="},
      {"Hi 你", "=?UTF-8?q?Hi_=E4=BD=A0?="},
      {"a=b?c_d é", "=?UTF-8?q?a=3Db=3Fc=5Fd_=C3=A9?="},
      {"del\x7f", "=?UTF-8?q?del=7F?="},
      {"tab\tand é", "=?UTF-8?q?tab=09and_=C3=A9?="},
      // A byte that begins no UTF-8 sequence is encoded alone.
      {"x\xff", "=?UTF-8?q?x=FF?="},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeMailSubject(c.subject), c.header) << c.subject;
}

TEST(MailSubject, SplitsLongSubjectsBetweenCharacters) {
  // Seven three-byte characters fill 63 characters of a word exactly; the
  // eighth opens a second word.
  std::string subject;
  // The opening takes 10 of the 75 characters and the closing "?=" takes 2, which leaves 63 for
  // content; each of these characters needs nine, as three escaped bytes.
  for (int i = 0; i < 8; ++i) subject += "你";
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "=E4=BD=A0";
  EXPECT_EQ(encodeMailSubject(subject), "=?UTF-8?q?" + seven + "?= =?UTF-8?q?=E4=BD=A0?=");

  // A plain character after a full word also opens a new word; a character
  // is never split, so a word may stay short of 75.
  std::string mixed = std::string(61, 'a') + "é";
  // After 61 letters only 2 of the 63 places are free, and "é" needs 6, so it moves to the next
  // word whole.
  std::string header = encodeMailSubject(mixed);
  EXPECT_EQ(header, "=?UTF-8?q?" + std::string(61, 'a') + "?= =?UTF-8?q?=C3=A9?=");

  std::string longest(200, 'x');
  // One control byte forces encoding; 200 plain letters would come back unchanged, with no words
  // to measure.
  longest[0] = '\x01';
  std::string out = encodeMailSubject(longest);
  std::size_t start = 0;
  // A space in the subject would be written "_", so a space found here can only separate two
  // words. After the last word start passes the end and the loop stops.
  while (start < out.size()) {
    std::size_t end = out.find(' ', start);
    if (end == std::string::npos) end = out.size();
    EXPECT_LE(end - start, 75u);
    EXPECT_TRUE(out.compare(start, 10, "=?UTF-8?q?") == 0);
    start = end + 1;
  }
}

TEST(MailDate, TwoDigitDayAndNumericZone) {
  struct Case {
    const char* rfc3339;
    const char* header;
  };
  // In the second row 10:15 at +02:00 is 08:15 in UTC, and the .999 is cut off, not rounded up to
  // the next second.
  const Case cases[] = {
      {"2025-03-04T08:15:00Z", "Tue, 04 Mar 2025 08:15:00 +0000"},
      {"2025-03-04T10:15:00.999+02:00", "Tue, 04 Mar 2025 08:15:00 +0000"},
      {"2024-02-29T23:59:59Z", "Thu, 29 Feb 2024 23:59:59 +0000"},
      {"2000-12-31T00:00:00Z", "Sun, 31 Dec 2000 00:00:00 +0000"},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.rfc3339);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(formatMailDate(*t), c.header) << c.rfc3339;
  }
}

TEST(MailBody, Base64LinesOf76EndedByCRLF) {
  EXPECT_EQ(base64MailLines(""), "");
  EXPECT_EQ(base64MailLines("a"), "YQ==\r\n");
  // 57 bytes are 19 groups of three, giving 19 * 4 = 76 characters: one full line without padding.
  std::string b57(57, '\xfe');
  std::string one = base64MailLines(b57);
  EXPECT_EQ(one.size(), 78u);
  EXPECT_EQ(one.substr(76), "\r\n");
  EXPECT_EQ(one.find("\r\n"), 76u);

  std::string b58(58, 'z');
  std::string two = base64MailLines(b58);
  // 58 bytes encode to 80 characters, so four are left for a second, short line.
  std::string enc = base64Encode(b58);
  EXPECT_EQ(two, enc.substr(0, 76) + "\r\n" + enc.substr(76) + "\r\n");

  // Twice 57 bytes fill two lines exactly. The search for a doubled line end shows that no empty
  // third line follows.
  std::string b114(114, '\n');
  std::string exact = base64MailLines(b114);
  EXPECT_EQ(exact.size(), 152u + 4u);
  EXPECT_EQ(exact.find("\r\n"), 76u);
  EXPECT_EQ(exact.substr(exact.size() - 2), "\r\n");
  EXPECT_EQ(exact.find("\r\n\r\n"), std::string::npos);
}

TEST(MailMessage, HeadersInOrderThenBase64Body) {
  mailMessageInput in;
  in.from = "sender@example.com";
  in.to = {"a@example.com", "b@example.org"};
  in.subject = "报告";
  // The mixed line ends must survive as written. These 19 bytes encode to 28 characters, so the
  // expected body is a single line.
  in.body = "line one\nline two\r\n";
  in.runID = "0123456789abcdef0123456789abcdef";
  in.domain = "test.invalid";
  in.date = *parseRFC3339("2025-03-04T08:15:00Z");
  EXPECT_EQ(buildMailMessage(in),
            "From: sender@example.com\r\n"
            "To: a@example.com, b@example.org\r\n"
            "Subject: =?UTF-8?q?=E6=8A=A5=E5=91=8A?=\r\n"
            "Date: Tue, 04 Mar 2025 08:15:00 +0000\r\n"
            "Message-ID: <0123456789abcdef0123456789abcdef@test.invalid>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n" +
                base64Encode(in.body) + "\r\n");
  EXPECT_FALSE(messageIDDomain().empty());
}

}  // namespace
}  // namespace aq::credentials
