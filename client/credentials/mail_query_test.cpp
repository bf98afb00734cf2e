#include "client/credentials/mail_query.h"

#include <gtest/gtest.h>

#include "client/core/fixed_errors.h"

namespace aq::credentials {
namespace {

TEST(ParseMailCredentials, AcceptsOnlyOneStrictObjectWithinBounds) {
  const std::string u320(320, 'u'), u321(321, 'u'), p8192(8192, 'p'), p8193(8193, 'p');
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {R"({"username":"a@b.test","password":"pw"})", true},
      {R"({"username":"a@b.test","password":"pw","save_connection":true})", true},
      {"{\"username\":\"a\",\"password\":\"b\"} \r\n\t", true},  // white space may follow
      {R"({"username":")" + u320 + R"(","password":")" + p8192 + R"("})", true},
      {R"({"username":"a","password":"b","extra":1})", false},
      {R"({"username":"a","password":"b"}{})", false},  // a second value
      {R"({"username":"a","password":"b"} x)", false},
      {R"({"username":"a","password":""})", false},
      {R"({"username":"","password":"b"})", false},
      {R"({"password":"b"})", false},
      {R"({"username":")" + u321 + R"(","password":"b"})", false},
      {R"({"username":"a","password":")" + p8193 + R"("})", false},
      {R"({"username":"a\nb","password":"b"})", false},
      {R"({"username":"a","password":"b\rc"})", false},
      {R"({"username":"a","password":"b\u0000c"})", false},
      {R"({"username":"a","password":1})", false},
      {R"({"username":"a","password":"b","save_connection":"yes"})", false},
      {R"({"Username":"a","password":"b"})", false},
      {R"(["a","b"])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    auto r = parseMailCredentials(c.bytes);
    ASSERT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable));
      EXPECT_EQ(r.error().message().find("pw"), std::string::npos);
    }
  }
  auto r = parseMailCredentials(R"({"username":"a@b.test","password":"p\"w"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Username, "a@b.test");
  EXPECT_EQ(r->Password, "p\"w");
  EXPECT_FALSE(r->SaveConnection);  // absent reads as false
}

mailQuery base() {
  mailQuery q;
  q.From = "boss@example.test";
  q.Since = "2025-01-01";
  q.Before = "2025-02-01";
  q.Limit = 20;
  return q;
}

TEST(MailQuery, ValidForItsAction) {
  struct Case {
    const char* name;
    void (*edit)(mailQuery&);
    const char* action;
    bool valid;
  } cases[] = {
      {"plain search", [](mailQuery&) {}, "mail.search", true},
      {"unknown action", [](mailQuery&) {}, "mail.delete", false},
      {"no such day", [](mailQuery& q) { q.Since = "2024-02-30"; }, "mail.search", false},
      {"leap day", [](mailQuery& q) { q.Since = "2024-02-29", q.Before = "2024-03-01"; }, "mail.search", true},
      {"short form", [](mailQuery& q) { q.Since = "2025-1-01"; }, "mail.search", false},
      {"same day", [](mailQuery& q) { q.Before = q.Since; }, "mail.search", false},
      {"backwards", [](mailQuery& q) { q.Before = "2024-12-31"; }, "mail.search", false},
      {"366 days", [](mailQuery& q) { q.Since = "2024-01-01", q.Before = "2025-01-01"; }, "mail.search", true},
      {"367 days", [](mailQuery& q) { q.Since = "2024-01-01", q.Before = "2025-01-02"; }, "mail.search", false},
      {"limit 0", [](mailQuery& q) { q.Limit = 0; }, "mail.search", false},
      {"limit 21", [](mailQuery& q) { q.Limit = 21; }, "mail.search", false},
      {"limit 1", [](mailQuery& q) { q.Limit = 1; }, "mail.search", true},
      {"from 254", [](mailQuery& q) { q.From = std::string(254, 'f'); }, "mail.search", true},
      {"from 255", [](mailQuery& q) { q.From = std::string(255, 'f'); }, "mail.search", false},
      {"subject 200", [](mailQuery& q) { q.Subject = std::string(200, 's'); }, "mail.search", true},
      {"subject 201", [](mailQuery& q) { q.Subject = std::string(201, 's'); }, "mail.search", false},
      {"subject LF", [](mailQuery& q) { q.Subject = "a\nb"; }, "mail.search", false},
      {"from NUL", [](mailQuery& q) { q.From = std::string("a\0b", 3); }, "mail.search", false},
      {"both empty", [](mailQuery& q) { q.From.clear(); }, "mail.search", false},
      {"subject only", [](mailQuery& q) { q.From.clear(), q.Subject = "Rechnung"; }, "mail.search", true},
      {"search with uid", [](mailQuery& q) { q.UID = 4; }, "mail.search", false},
      {"search with validity", [](mailQuery& q) { q.UIDValidity = 4; }, "mail.search", false},
      {"read", [](mailQuery& q) { q.UID = 4, q.UIDValidity = 9, q.Limit = 1; }, "mail.read", true},
      {"read limit 2", [](mailQuery& q) { q.UID = 4, q.UIDValidity = 9, q.Limit = 2; }, "mail.read", false},
      {"read no uid", [](mailQuery& q) { q.UIDValidity = 9, q.Limit = 1; }, "mail.read", false},
      {"read no validity", [](mailQuery& q) { q.UID = 4, q.Limit = 1; }, "mail.read", false},
  };
  for (const Case& c : cases) {
    mailQuery q = base();
    c.edit(q);
    EXPECT_EQ(q.valid(c.action), c.valid) << c.name;
  }
}

TEST(MailQuery, DisplayTextLeavesEmptyFieldsEmpty) {
  EXPECT_EQ(mailQueryDisplay("", "发票", "2025-01-01", "2025-02-01", 5),
            "只读邮箱查询；发件人：；主题条件：发票；日期：2025-01-01 至 2025-02-01；最多 5 "
            "封；仅返回匹配编号、日期和附件数量");
}

TEST(MailQuery, JsonForms) {
  mailQuery q = base();
  EXPECT_EQ(json::encode(q),
            R"({"from":"boss@example.test","subject":"","since":"2025-01-01","before":"2025-02-01","limit":20})");
  q.UID = 7;
  q.UIDValidity = 4294967295u;
  EXPECT_NE(json::encode(q).find(R"("uid":7,"uid_validity":4294967295)"), std::string::npos);
  EXPECT_EQ(json::encode(mailResult{}), R"({"items":[],"untrusted_content":true,"output_policy":"metadata-only-v1"})");
  mailResult r;
  r.Items.push_back({3, 9, "2025-03-04T08:15:00Z", true, 2});
  EXPECT_EQ(json::encode(r),
            R"({"items":[{"uid":3,"uid_validity":9,"date":"2025-03-04T08:15:00Z","matched_search":true,)"
            R"("attachment_count":2}],"untrusted_content":true,"output_policy":"metadata-only-v1"})");
}

}  // namespace
}  // namespace aq::credentials
