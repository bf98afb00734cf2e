/*
 * Pins the exact JSON text of the protocol records, and the input of two of their hashes, against
 * literals written out by hand. Short records go through expectRoundTrip, which writes, compares,
 * reads back and writes again; longer ones are checked by prefix and fragment searches. A renamed
 * key, a moved member or a changed omit rule therefore fails here even when writer and reader
 * still agree with each other. The cases share no state and can run in any order.
 */
#include "packages/authorization-protocol/records.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/time.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::authorization {
namespace {

// The text must be valid RFC 3339, because the parse result is dereferenced without a test; pass
// literals only.
TimePoint at(std::string_view text) { return *parseRFC3339(text); }

// Reading a record's own output gives the record back, and writes the same bytes.
template <class T>
void expectRoundTrip(const T& r, const std::string& want) {
  std::string out = writeRecord(r);
  EXPECT_EQ(out, want);
  // Starts from a default record, so a member the writer left out has to come back as its default
  // for the comparison to hold.
  T back;
  // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
  ASSERT_TRUE(readRecord(out, back).ok()) << out;
  EXPECT_TRUE(back == r) << out;
  EXPECT_EQ(writeRecord(back), out);
}

TEST(ProtocolRecords, OperationDigestAndConnectionVersion) {
  Operation op{"imap", "mail.search", "mailbox-1", std::string(64, 'a'), std::string(64, 'b'), "搜索邮件"};
  // Both sides use Fields, so this checks which members are hashed and in what order, not how they
  // are framed. The framing is spelled out by hand for the connection below.
  EXPECT_EQ(op.Digest(), Hash(Fields({"imap", "mail.search", "mailbox-1", std::string(64, 'a'),
                                      std::string(64, 'b'), "搜索邮件"})));
  Connection c;
  c.ID = std::string(32, 'c');
  c.CredentialVersion = 12;
  // Each field is framed as its length, a colon and its text: the 32-character id gives "32:" and
  // version 12 gives "2:12".
  EXPECT_EQ(c.ResourceVersion(), Hash("32:" + c.ID + "2:12"));
  c.CredentialVersion = -1;
  // The minus sign counts towards the length, so "-1" is also framed with 2.
  EXPECT_EQ(c.ResourceVersion(), Hash("32:" + c.ID + "2:-1"));
}

TEST(ProtocolRecords, KeyOrderAndOmitRules) {
  Connection conn;
  conn.ID = "c";
  conn.KeyVersion = 1;
  // Only conversation_id is left out when empty. The other empty strings, the zero version and the
  // false flag are all written.
  expectRoundTrip(conn,
                  R"({"id":"c","org_id":"","owner_id":"","agent_id":"","host_id":"","key_version":1,"alias":"",)"
                  R"("provider":"","state":"","credential_version":0,"saved":false,"cleanup_state":"",)"
                  R"("provider_revocation":""})");
  conn.ConversationID = "v";
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same idiom is used for the other prefix checks.
  EXPECT_EQ(writeRecord(conn).rfind(R"({"conversation_id":"v","id":"c",)", 0), 0u);

  Execution ex;
  ex.ID = "e";
  ex.StartedAt = at("2025-06-01T10:00:00Z");
  expectRoundTrip(ex, R"({"id":"e","request_id":"","authorization_session_id":"","operation_digest":"",)"
                      R"("grant_id":"","state":"","started_at":"2025-06-01T10:00:00Z"})");
  // Times are written in UTC without trailing zeros in the fraction: 10:00:01.250 at +02:00
  // becomes 08:00:01.25Z. That is earlier than StartedAt, which the record accepts, as it does not
  // compare its times.
  ex.CompletedAt = at("2025-06-01T10:00:01.250+02:00");
  ex.ResultCode = "ok";
  expectRoundTrip(ex, R"({"id":"e","request_id":"","authorization_session_id":"","operation_digest":"",)"
                      R"("grant_id":"","state":"","started_at":"2025-06-01T10:00:00Z",)"
                      R"("completed_at":"2025-06-01T08:00:01.25Z","result_code":"ok"})");

  MailQuery q;
  expectRoundTrip(q, R"({"from":"","subject":"","since":"","before":"","limit":0})");
  // The largest value 32 bits can hold must survive unchanged.
  q.UID = 4294967295u;
  q.UIDValidity = 7;
  expectRoundTrip(q, R"({"from":"","subject":"","since":"","before":"","limit":0,"uid":4294967295,"uid_validity":7})");
  MailQuery wide;
  // One past the maximum must be an error, not wrap: 4294967296 cut to 32 bits is 0, which the
  // writer would then omit as if no UID had been given.
  EXPECT_FALSE(readRecord(R"({"uid":4294967296})", wide).ok());
  EXPECT_FALSE(readRecord(R"({"uid":-1})", wide).ok());

  Request req;
  req.ID = "r";
  req.Operation.Action = "mail.read";
  req.SupportedScopes = {"once"};
  // Left without its closing brace so that the optional members can be appended for the second
  // check. A zero time is not omitted but written as year 1, and SessionID appears under the key
  // authorization_session_id.
  std::string base = R"({"id":"r","authorization_session_id":"","invocation_id":"",)"
                     R"("operation":{"adapter":"","action":"mail.read","resource":"","resource_version":"",)"
                     R"("constraints_digest":"","display":""},"operation_digest":"","supported_scopes":["once"],)"
                     R"("state":"","version":0,"expires_at":"0001-01-01T00:00:00Z")";
  expectRoundTrip(req, base + "}");
  req.GrantID = "g";
  req.DecisionID = "d";
  req.Scope = "once";
  expectRoundTrip(req, base + R"(,"grant_id":"g","client_decision_id":"d","scope":"once"})");
}

TEST(ProtocolRecords, MailJobCarriesItsBindingAtTheTopLevel) {
  MailJob job;
  // "binding" is not a declared key, so the object under it is skipped and its "no" must not reach
  // OrgID. The value comes from the top-level org_id.
  ASSERT_TRUE(readRecord(R"({"id":"j1","org_id":"o1","action":"mail.search","binding":{"org_id":"no"}})", job).ok());
  EXPECT_EQ(job.Binding.OrgID, "o1");
  EXPECT_EQ(job.ID, "j1");
  std::string out = writeRecord(job);
  EXPECT_EQ(out.rfind(R"({"org_id":"o1","owner_id":"","agent_id":"","host_id":"","key_version":0,)"
                      R"("config_version":"","connection_id":"","credential_version":0,"conversation_id":"",)"
                      R"("id":"j1","action":"mail.search","query":{)",
                      0),
            0u)
      << out;
  EXPECT_EQ(out.find("binding"), std::string::npos);

  job.LookbackDays = 7;
  job.RuleID = "r";
  job.RuleRevision = 2;
  job.LastRunID = "l";
  job.Reason = "why";
  job.NextRunAt = at("2025-06-01T10:00:00.5Z");
  out = writeRecord(job);
  // LookbackDays is declared ahead of the embedded binding, so once it is non-zero its key comes
  // before org_id.
  EXPECT_EQ(out.rfind(R"({"lookback_days":7,"org_id":"o1",)", 0), 0u) << out;
  MailJob back;
  ASSERT_TRUE(readRecord(out, back).ok());
  EXPECT_EQ(back, job);
  // The fragment includes the closing brace, which also proves that reason is the last member.
  EXPECT_NE(out.find(R"("rule_id":"r","rule_revision":2,"interval_seconds":0,)"
                     R"("expires_at":"0001-01-01T00:00:00Z","next_run_at":"2025-06-01T10:00:00.5Z",)"
                     R"("state":"","revision":0,"last_run_id":"l","reason":"why"})"),
            std::string::npos)
      << out;

  MailRule rule;
  rule.Binding.ConnectionID = "c";
  rule.Template.To = {"ann@example.com"};
  out = writeRecord(rule);
  EXPECT_EQ(out.rfind(R"({"org_id":"",)", 0), 0u);
  EXPECT_NE(out.find(R"("connection_id":"c",)"), std::string::npos);
  // The template, unlike the binding, keeps its own nested object. The binding's last key,
  // conversation_id, is followed directly by the rule's id.
  EXPECT_NE(out.find(R"("conversation_id":"","id":"","template":{"to":["ann@example.com"],"subject":"","body":""},)"),
            std::string::npos)
      << out;
  MailRule ruleBack;
  ASSERT_TRUE(readRecord(out, ruleBack).ok());
  EXPECT_EQ(ruleBack, rule);
  EXPECT_TRUE(ruleBack.Binding == rule.Binding);
  // A change in the conversation alone must make two bindings unequal.
  ruleBack.Binding.ConversationID = "x";
  EXPECT_FALSE(ruleBack.Binding == rule.Binding);
}

TEST(ProtocolRecords, MailRunAndWork) {
  MailRun run;
  run.ID = std::string(32, 'a');
  run.StartedAt = at("2025-06-01T10:00:00Z");
  const std::string plain = R"({"id":")" + run.ID +
                            R"(","job_id":"","owner_id":"","host_id":"","started_at":"2025-06-01T10:00:00Z","state":""})";
  expectRoundTrip(run, plain);
  MailRun nullCompleted;
  // An explicit null reads as an absent time and an empty list is accepted, yet neither is written
  // again. Such input is read correctly but does not give the same bytes back.
  ASSERT_TRUE(readRecord(R"({"completed_at":null,"items":[]})", nullCompleted).ok());
  EXPECT_FALSE(nullCompleted.CompletedAt.has_value());
  EXPECT_EQ(writeRecord(nullCompleted).find("completed_at"), std::string::npos);
  EXPECT_EQ(writeRecord(nullCompleted).find("items"), std::string::npos);

  // 4000000000 is above the signed 32-bit maximum of 2147483647, so a signed conversion on the way
  // would show.
  run.Items.push_back(MailItem{4000000000u, 1, "2025-05-30", true, 2});
  run.CompletedAt = at("2025-06-01T10:00:02Z");
  expectRoundTrip(run, R"({"id":")" + run.ID +
                           R"(","job_id":"","owner_id":"","host_id":"","started_at":"2025-06-01T10:00:00Z",)"
                           R"("completed_at":"2025-06-01T10:00:02Z","state":"","items":[{"uid":4000000000,)"
                           R"("uid_validity":1,"date":"2025-05-30","matched_search":true,"attachment_count":2}]})");

  MailWork work;
  work.Execute = true;
  std::string out = writeRecord(work);
  // An absent rule has no key at all, not a null. The quotes in the search keep "rule_id" from
  // matching.
  EXPECT_EQ(out.find("\"rule\""), std::string::npos);
  EXPECT_NE(out.find(R"(,"execute":true})"), std::string::npos);
  // Presence decides here, not content: a rule holding nothing but defaults is still written, and
  // must read back as present.
  work.Rule = MailRule{};
  out = writeRecord(work);
  EXPECT_NE(out.find(R"("rule":{"org_id":"")"), std::string::npos);
  MailWork back;
  ASSERT_TRUE(readRecord(out, back).ok());
  EXPECT_EQ(back, work);
}

TEST(ProtocolRecords, LenientReading) {
  Request req;
  // Undeclared members stand both at the top level and inside the nested operation, since leniency
  // has to hold at each depth.
  const std::string text =
      R"({"id":"r1","extra":{"deep":[1,2]},"state":"approved","expires_at":"2025-06-01T10:00:00+08:00",)"
      R"("operation":{"action":"mail.read","unknown":true}})";
  ASSERT_TRUE(readRecord(text, req).ok());
  EXPECT_EQ(req.ID, "r1");
  EXPECT_EQ(req.State, "approved");
  EXPECT_EQ(req.Operation.Action, "mail.read");
  // 10:00 at +08:00 is the same instant as 02:00 UTC.
  EXPECT_EQ(req.ExpiresAt, at("2025-06-01T02:00:00Z"));
  std::string out = writeRecord(req);
  // Unknown members are dropped, not carried along: reading a record and writing it again loses
  // them.
  EXPECT_EQ(out.find("extra"), std::string::npos);
  EXPECT_EQ(out.find("unknown"), std::string::npos);

  // Missing members keep their zero values; a member of the wrong type is an error.
  Session s;
  ASSERT_TRUE(readRecord("{}", s).ok());
  EXPECT_EQ(s, Session{});
  // Lenient reading does not convert types: a quoted number is refused for an integer member, as
  // is text that is no time, or a second value after the first.
  EXPECT_FALSE(readRecord(R"({"key_version":"1"})", s).ok());
  EXPECT_FALSE(readRecord(R"({"created_at":"yesterday"})", s).ok());
  EXPECT_FALSE(readRecord(R"({"id":"a"} {"id":"b"})", s).ok());

  Envelope e;
  ASSERT_TRUE(readRecord(R"({"public_key":"cA==","nonce":"bg==","ciphertext":"Yw==","sender":"x"})", e).ok());
  // The members hold the base64 text as it came; reading the record does not decode it.
  EXPECT_EQ(e, (Envelope{"cA==", "bg==", "Yw=="}));
}

TEST(ProtocolRecords, EveryRecordWritesEveryDeclaredKeyInOrder) {
  Capabilities caps;
  caps.ProtocolVersion = 2;
  caps.Platform = "linux";
  caps.Scopes = {"once", "session"};
  caps.NativeAuthTypes = {"password_pair"};
  // Two keys differ from their member names: Scopes is written as supported_scopes and
  // FileEnforcement as file_operation_enforcement.
  expectRoundTrip(caps, R"({"protocol_version":2,"platform":"linux","supported_scopes":["once","session"],)"
                        R"("credential_transport":false,"protected_storage":"","file_operation_enforcement":"",)"
                        R"("host_approval":false,"native_auth_types":["password_pair"],"local_presence_required":false})");

  Session s;
  s.ID = "s";
  // All nine fraction digits must survive, so times need nanosecond resolution from parsing
  // through to writing.
  s.CreatedAt = at("2025-06-01T10:00:00.123456789Z");
  std::string out = writeRecord(s);
  EXPECT_EQ(out, R"({"id":"s","org_id":"","agent_id":"","owner_id":"","host_id":"","key_version":0,)"
                 R"("config_version":"","conversation_id":"","task_id":"","thread_id":"","runtime_id":"",)"
                 R"("device_id":"","instance_id":"","state":"","created_at":"2025-06-01T10:00:00.123456789Z",)"
                 R"("expires_at":"0001-01-01T00:00:00Z","idle_expires_at":"0001-01-01T00:00:00Z"})");
  Session back;
  ASSERT_TRUE(readRecord(out, back).ok());
  EXPECT_EQ(back, s);

  SecureForm f;
  f.ProtocolVersion = 2;
  f.Title = "<b>&";
  out = writeRecord(f);
  // The raw string expects the escapes themselves, a backslash, u and four hex digits, in place of
  // the three characters in the title.
  EXPECT_EQ(out, R"({"protocol_version":2,"id":"","org_id":"","agent_id":"","owner_id":"","host_id":"",)"
                 R"("key_version":0,"authorization_session_id":"","authorization_request_id":"","invocation_id":"",)"
                 R"("operation_digest":"","conversation_id":"","connection_id":"","credential_version":0,"schema":"",)"
                 R"("schema_digest":"","title":"\u003cb\u003e\u0026","target":"","purpose":"","public_key":"",)"
                 R"("expires_unix":0,"signature":""})");
  EXPECT_NE(writeRecord(f, {.escapeHTML = false}).find(R"("title":"<b>&")"), std::string::npos);
  SecureForm formBack;
  // Escaping changes only the text: the reader turns the escapes back, so the title compares
  // equal.
  ASSERT_TRUE(readRecord(out, formBack).ok());
  EXPECT_EQ(formBack, f);
}

}  // namespace
}  // namespace aq::authorization
