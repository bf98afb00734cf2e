/*
 * Tests the mailbox check, the mail template check and the lower-casing that the template uses to
 * find equal recipients. The first two run tables of inputs with the expected verdict, placing
 * cases on both sides of the size limits. Lower-casing is tested on chosen characters and then,
 * where the system's Unicode data file is installed, on every code point against that file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "client/base/text.h"
#include "packages/authorization-protocol/authorization.h"
#include "packages/authorization-protocol/records.h"

namespace aq::authorization {
namespace {

// local@domain of exactly n bytes.
std::string addressOf(std::size_t n) {
  // The domain part is 12 bytes, so addressOf(254) has 242 letters before it. n must be at least
  // 12, or the unsigned subtraction wraps to a huge length.
  const std::string domain = "@example.com";
  return std::string(n - domain.size(), 'a') + domain;
}

TEST(ValidMailbox, Cases) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"ann@example.com", true},
      {"a@b", true},
      {"first.last+tag@sub.example.co", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"user@[192.0.2.1]", true},
      {"user@[IPv6:2001:db8::1]", true},
      {"用户@例子.广告", true},
      {"josé@example.com", true},
      {addressOf(254), true},
      {addressOf(255), false},
      {"Ann <ann@example.com>", false},
      {"<ann@example.com>", false},
      {"ann@example.com ", false},
      {" ann@example.com", false},
      {"ann@example.com (Ann)", false},
      {"(c)ann@example.com", false},
      {"ann @example.com", false},
      {R"("ann"@example.com)", false},
      {R"("a b"@example.com)", false},
      {"ann@example.com\r\n", false},
      {"ann@exa\nmple.com", false},
      {std::string("ann@example.com\0", 16), false},
      {"ann@example.com, bob@example.com", false},
      {"ann", false},
      {"@example.com", false},
      {"ann@", false},
      {"ann@@example.com", false},
      {".ann@example.com", false},
      {"ann.@example.com", false},
      {"a..nn@example.com", false},
      {"ann@example..com", false},
      {"ann@.example.com", false},
      {"ann@example.com.", false},
      {"an\"n@example.com", false},
      {"ann@[1.2.3.4", false},
      {"ann@[1.2\\.3.4]", false},  // obsolete quoted pair in a domain literal
      {"ann@[1.2 .3.4]", false},
      {"a(b)nn@example.com", false},
      {"ann@example.com;", false},
      {"\xFFnn@example.com", false},
      {"\xC3(nn@example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidMailbox(c.text), c.valid) << c.text;
}

MailTemplate templateTo(std::vector<std::string> to) {
  MailTemplate t;
  t.To = std::move(to);
  t.Subject = "Weekly report";
  // CRLF and bare LF are both allowed in a body, unlike in a subject; of these control bytes, a
  // body refuses NUL alone.
  t.Body = "Hello,\r\nthe report is attached.\n";
  return t;
}

TEST(MailTemplateValid, Cases) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("user" + std::to_string(i) + "@example.com");
  std::vector<std::string> eleven = ten;
  // Distinct from the other ten, so the count is what refuses this list, not a duplicate.
  eleven.push_back("user10@example.com");

  MailTemplate largest = templateTo(ten);
  largest.Subject = std::string(200, 's');
  // 3999 + 2 + 3999 = 8000 bytes: the line break counts as two towards the limit.
  largest.Body = std::string(3999, 'b') + "\r\n" + std::string(3999, 'b');
  ASSERT_EQ(largest.Body.size(), 8000u);

  struct Case {
    std::string what;
    MailTemplate t;
    bool valid;
  } cases[] = {
      {"one recipient", templateTo({"ann@example.com"}), true},
      {"ten recipients, longest subject and body", largest, true},
      {"no recipients", templateTo({}), false},
      {"eleven recipients", templateTo(eleven), false},
      {"a recipient that is not an address", templateTo({"ann@example.com", "Bob <bob@example.com>"}), false},
      {"equal recipients", templateTo({"ann@example.com", "ann@example.com"}), false},
      {"recipients equal but for ASCII case", templateTo({"Ann@Example.com", "ann@example.COM"}), false},
      {"recipients equal but for Unicode case", templateTo({"ÉMILE@example.com", "émile@example.com"}), false},
      {"Greek capitals and small letters", templateTo({"ΣΩ@example.com", "σω@example.com"}), false},
      {"Cyrillic and Deseret case pairs", templateTo({"Я𐐀@example.com", "я𐐨@example.com"}), false},
      // Simple lower-casing only: final sigma and the Kelvin sign are their own characters.
      {"final and medial sigma differ", templateTo({"σ@example.com", "ς@example.com"}), true},
      {"Kelvin sign lower-cases to k", templateTo({"\xE2\x84\xAA@example.com", "k@example.com"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.Valid(), c.valid) << c.what;

  struct Change {
    std::string what;
    std::string subject, body;
    bool valid;
  } changes[] = {
      {"subject of 201 bytes", std::string(201, 's'), "b", false},
      {"empty subject", "", "b", false},
      {"subject with a line feed", "a\nb", "b", false},
      {"subject with a carriage return", "a\rb", "b", false},
      {"subject with NUL", std::string("a\0b", 3), "b", false},
      {"empty body", "s", "", false},
      {"body of 8001 bytes", "s", std::string(8001, 'b'), false},
      {"body with NUL", "s", std::string("a\0b", 3), false},
  };
  // The recipient is valid throughout, so the verdict depends on subject and body alone.
  for (const Change& c : changes) {
    MailTemplate t = templateTo({"ann@example.com"});
    t.Subject = c.subject;
    t.Body = c.body;
    EXPECT_EQ(t.Valid(), c.valid) << c.what;
  }
}

TEST(UnicodeLower, Characters) {
  EXPECT_EQ(unicodeLower(U'A'), U'a');
  EXPECT_EQ(unicodeLower(U'z'), U'z');
  EXPECT_EQ(unicodeLower(U'É'), U'é');
  EXPECT_EQ(unicodeLower(U'Σ'), U'σ');
  EXPECT_EQ(unicodeLower(U'İ'), U'i');  // simple mapping, without the combining dot
  EXPECT_EQ(unicodeLower(char32_t(0x10400)), char32_t(0x10428));
  EXPECT_EQ(unicodeLower(char32_t(0x1E921)), char32_t(0x1E943));  // Adlam, beyond the BMP
  EXPECT_EQ(unicodeLower(U'ß'), U'ß');
  // An invalid byte becomes U+FFFD, written as EF BF BD, and does not stop the conversion. The
  // literal is split before "c" because the compiler would otherwise read that letter as part of
  // the hex escape.
  EXPECT_EQ(unicodeLower(std::string("ÀB\xFF" "c")), "àb\xEF\xBF\xBD" "c");
}

// The generated table against the Unicode data it was made from, where the
// system has it (Debian's unicode-data, which scripts/install-deps.sh installs).
TEST(UnicodeLower, MatchesTheSystemUnicodeData) {
  const char* path = "/usr/share/unicode/UnicodeData.txt";
  std::ifstream in(path);
  if (!in) GTEST_SKIP() << path << " is not installed (Debian package unicode-data)";
  std::unordered_map<char32_t, char32_t> lower;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ';')) f.push_back(part);
    // Counting from 0, field 0 is the code point and field 13 its simple lower-case mapping, both
    // in hex. For 'A' they are 0041 and 0061. Lines without a mapping are skipped, and such
    // characters must map to themselves.
    if (f.size() > 13 && !f[13].empty()) {
      lower[static_cast<char32_t>(std::stoul(f[0], nullptr, 16))] = static_cast<char32_t>(std::stoul(f[13], nullptr, 16));
    }
  }
  // Guards against a file that was read but not understood: with an empty map, the loop would
  // expect every character to stay as it is.
  ASSERT_GT(lower.size(), 1000u);
  std::size_t wrong = 0;
  // Covers characters with no mapping as well, so a surplus table entry shows up just like an
  // absent or wrong one. It also exposes an entry that the binary search in unicodeLower cannot
  // find because the table is out of order.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    auto it = lower.find(c);
    char32_t want = it == lower.end() ? c : it->second;
    // wrong grows on a mismatch only, thanks to the short circuit. The first 10 are reported one
    // by one; the rest are just counted.
    if (unicodeLower(c) != want && ++wrong <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(c) << " lower-cases to U+"
                    << static_cast<uint32_t>(unicodeLower(c)) << ", the data says U+" << static_cast<uint32_t>(want);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace aq::authorization
