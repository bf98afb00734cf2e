/*
 * Exercises the operation table and the argument readers from the outside. The fixture runs
 * perform() with a real Client against a local TestServer, so a test can compare both the bytes
 * that arrived and the value that came back. Table-driven cases cover accepted requests and
 * refusals, and the refusal tests also check that the server saw nothing. Names reach their
 * handlers through operationTable(), so some tests cover operations that coreOperations() does not
 * list. The tests at the end call intArg(), required(), feedbackText() and stringArg() directly,
 * without a server.
 */
#include "client/core/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "client/base/time.h"
#include "client/core/fixed_errors.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using testing::Reply;
using testing::TestServer;

// Despite its name it does not stop the test: it records a failure and returns a null value.
// ADD_FAILURE is used because the fatal ASSERT macros work only in functions that return void.
json::Value parseOrDie(const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) {
    ADD_FAILURE() << "bad test JSON " << text << ": " << v.error().message();
    return json::Value();
  }
  return std::move(v).value();
}

// A map with one entry built in code rather than read, as the source-session
// channel and the command line build theirs.
json::Value mapOf(const std::string& key, json::Value value) {
  // A number placed here did not come from the reader, so it can reach the exact-integer branch of
  // intArg(), which parseOrDie() input does not.
  json::Value m = json::Value::object();
  m.set(key, std::move(value));
  return m;
}

// Three different values, none contained in another, so a refusal in a credential case comes from
// the one that case mentions.
constexpr const char* kToken = "agent-token-5f2c";
constexpr const char* kInvite = "invite-token-81ad";
constexpr const char* kEnrollment = "enrol-3309";
// Mixes an array, a number, a string and a nested null, so that a change to the answer on its way
// back would show in the comparison.
constexpr const char* kAnswer = R"({"answer":[1,"two",{"three":null}]})";

// GoogleTest builds a new fixture for each test, so routes, recorded requests and the client do
// not carry over from one test to the next.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Profile p;
    // The server is a member and already constructed when SetUp() runs, so its URL can go into the
    // profile.
    p.ServerURL = server_.url();
    p.Token = kToken;
    p.InviteToken = kInvite;
    p.EnrollmentID = kEnrollment;
    p.DeviceID = "device-1";
    p.InstanceID = "instance-1";
    auto c = Client::make(p);
    // Has to be the fatal form: after a failed make() there is no value to move out on the next
    // line.
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_.emplace(std::move(c).value());
  }

  // Uses a profile directory that is not meant to exist, so it suits operations that need no local
  // files. Tests that need another directory or client call perform() themselves.
  Result<json::Value> run(const std::string& name, const json::Value& args) {
    return perform(*client_, "/nonexistent/profile", name, args);
  }

  // Declared before client_, so it is destroyed after it: the client never outlives the server it
  // talks to.
  TestServer server_;
  // Optional because the client can be built only once SetUp() has the server's URL.
  std::optional<Client> client_;
};

// Runs each case through the table and checks the single request it causes: method, escaped
// target, exact body and authorization, and then that the answer is returned unchanged.
TEST_F(OperationsTest, RequestsAndAnswers) {
  // path registers the route and target is compared with what was sent; they differ when there is
  // a query, as with "/v1/files" and "/v1/files?".
  struct Case {
    std::string name;
    std::string args;
    std::string method;
    std::string path;    // as routed, escaped
    std::string target;  // path and query as sent
    std::string body;    // exact bytes; empty: no body at all
  };
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // Sixteen bytes, the shortest runtime_id that is accepted. Another case uses 128, the longest.
  const std::string rt(16, 'r');
  // Expected bodies list their members in sorted order, whatever the order of the arguments, and
  // keep a number's original text: 2.50 stays 2.50. Spaces show the two escapings: %20 inside a
  // path segment, + inside a query.
  const std::vector<Case> cases = {
      {"members", "{}", "GET", "/v1/members", "/v1/members", ""},
      {"conversations", "null", "GET", "/v1/conversations", "/v1/conversations", ""},
      {"conversation_members", R"({"conversation_id":"c/1 ?#%"})", "GET",
       "/v1/conversations/c%2F1%20%3F%23%25/members", "/v1/conversations/c%2F1%20%3F%23%25/members",
       ""},
      {"conversation_create", R"({"title":"T","member_ids":["u1"],"n":2.50})", "POST",
       "/v1/conversations", "/v1/conversations", R"({"member_ids":["u1"],"n":2.50,"title":"T"})"},
      {"conversation_create", "{}", "POST", "/v1/conversations", "/v1/conversations", "{}"},
      {"presence", "{}", "POST", "/v1/presence", "/v1/presence", "{}"},
      {"send", R"({"conversation_id":"c1","client_message_id":"m1","text":"hi"})", "POST",
       "/v1/conversations/c1/messages", "/v1/conversations/c1/messages",
       R"({"body":{"text":"hi"},"client_message_id":"m1","kind":"text"})"},
      {"send",
       R"({"conversation_id":"c 1","client_message_id":"m1","kind":"card","body":"raw","reply_to":"r9","text":"x"})",
       "POST", "/v1/conversations/c%201/messages", "/v1/conversations/c%201/messages",
       R"({"body":"raw","client_message_id":"m1","kind":"card","reply_to":"r9"})"},
      {"send", R"({"conversation_id":"c","client_message_id":"m","body":7,"kind":5})", "POST",
       "/v1/conversations/c/messages", "/v1/conversations/c/messages",
       R"({"body":7,"client_message_id":"m","kind":"text"})"},
      {"send", R"({"conversation_id":"c","client_message_id":"m","body":{"z":1,"a":[]}})", "POST",
       "/v1/conversations/c/messages", "/v1/conversations/c/messages",
       R"({"body":{"a":[],"z":1},"client_message_id":"m","kind":"text"})"},
      {"send", R"({"conversation_id":"c","client_message_id":"m","body":null,"reply_to":""})",
       "POST", "/v1/conversations/c/messages", "/v1/conversations/c/messages",
       R"({"body":{"text":""},"client_message_id":"m","kind":"text"})"},
      {"receipts", R"({"conversation_id":"c1","message_id":"m/2"})", "GET",
       "/v1/conversations/c1/messages/m%2F2/receipts",
       "/v1/conversations/c1/messages/m%2F2/receipts", ""},
      {"processed", R"({"conversation_id":"c1","message_id":"m:2"})", "POST",
       "/v1/conversations/c1/messages/m:2/processed", "/v1/conversations/c1/messages/m:2/processed",
       "{}"},
      {"files", "{}", "GET", "/v1/files", "/v1/files?", ""},
      {"files", R"({"conversation_id":5,"parent_id":""})", "GET", "/v1/files", "/v1/files?", ""},
      {"files", R"({"parent_id":"p 1","conversation_id":"c&1=/"})", "GET", "/v1/files",
       "/v1/files?conversation_id=c%261%3D%2F&parent_id=p+1", ""},
      {"attachment-capabilities",
       R"({"runtime_id":")" + rt + R"(","file_read":"verified","vision":"unknown","x":1})", "POST",
       "/v1/agent-attachment-capabilities", "/v1/agent-attachment-capabilities",
       R"({"file_read":"verified","runtime_id":")" + rt + R"(","vision":"unknown"})"},
      {"attachment-capabilities",
       R"({"runtime_id":")" + std::string(128, 'r') +
           R"(","file_read":"verified","vision":"verified"})",
       "POST", "/v1/agent-attachment-capabilities", "/v1/agent-attachment-capabilities",
       R"({"file_read":"verified","runtime_id":")" + std::string(128, 'r') +
           R"(","vision":"verified"})"},
      {"avatar_clear", "{}", "DELETE", "/v1/me/avatar", "/v1/me/avatar", ""},
      {"clear_avatar", "null", "DELETE", "/v1/me/avatar", "/v1/me/avatar", ""},
      {"tasks", "{}", "GET", "/v1/tasks", "/v1/tasks", ""},
      {"task_create", R"({"title":"x","due":null})", "POST", "/v1/tasks", "/v1/tasks",
       R"({"due":null,"title":"x"})"},
      {"task_update", R"({"task_id":"t/1","status":"done","n":1})", "PATCH", "/v1/tasks/t%2F1",
       "/v1/tasks/t%2F1", R"({"n":1,"status":"done"})"},
      {"task_update", R"({"task_id":"t1"})", "PATCH", "/v1/tasks/t1", "/v1/tasks/t1", "{}"},
      {"calls", "{}", "GET", "/v1/calls", "/v1/calls", ""},
      {"call_create", R"({"callee_id":"u","conversation_id":"c","client_call_id":"k","x":1})",
       "POST", "/v1/calls", "/v1/calls",
       R"({"callee_id":"u","client_call_id":"k","conversation_id":"c"})"},
      {"call_create",
       R"({"callee_id":"u","conversation_id":"c","client_call_id":"k","mode":"video"})", "POST",
       "/v1/calls", "/v1/calls",
       R"({"callee_id":"u","client_call_id":"k","conversation_id":"c","mode":"video"})"},
      {"call_action", R"({"call_id":"c 1"})", "POST", "/v1/calls/c%201/actions",
       "/v1/calls/c%201/actions", R"({"action":null})"},
      {"call_action", R"({"call_id":"c1","action":{"any":"thing"}})", "POST",
       "/v1/calls/c1/actions", "/v1/calls/c1/actions", R"({"action":{"any":"thing"}})"},
      {"feedback_list", "{}", "GET", "/v1/feedback", "/v1/feedback", ""},
      {"feedback_list", R"({"status":"open","q":"a b&c","before":"p9","limit":"20"})", "GET",
       "/v1/feedback", "/v1/feedback?before=p9&limit=20&q=a+b%26c&status=open", ""},
      {"feedback_list", R"({"limit":100.9,"q":""})", "GET", "/v1/feedback",
       "/v1/feedback?limit=100", ""},
      {"feedback_get", R"({"post_id":"p/1"})", "GET", "/v1/feedback/p%2F1", "/v1/feedback/p%2F1",
       ""},
      {"feedback_create", R"({"client_post_id":"k1","body":"  text ","title":"T"})", "POST",
       "/v1/feedback", "/v1/feedback",
       R"({"body":"  text ","category":"bug","client_post_id":"k1","title":"T"})"},
      {"feedback_create",
       R"({"client_post_id":"k1","body":"b","title":"T","category":7,"extra":"x"})", "POST",
       "/v1/feedback", "/v1/feedback",
       R"({"body":"b","category":"bug","client_post_id":"k1","title":"T"})"},
      {"feedback_create",
       R"({"client_post_id":"k1","body":"b","title":"T","category":"suggestion"})", "POST",
       "/v1/feedback", "/v1/feedback",
       R"({"body":"b","category":"suggestion","client_post_id":"k1","title":"T"})"},
      {"feedback_reply", R"({"post_id":"p 1","client_reply_id":"r1","body":"ok"})", "POST",
       "/v1/feedback/p%201/replies", "/v1/feedback/p%201/replies",
       R"({"body":"ok","client_reply_id":"r1"})"},
      {"assignment_list", "{}", "GET", "/v1/agent-assignments", "/v1/agent-assignments", ""},
      {"assignment_pending", "{}", "GET", "/v1/agent-assignments/pending",
       "/v1/agent-assignments/pending", ""},
      {"assignment_pending", R"({"after":5})", "GET", "/v1/agent-assignments/pending",
       "/v1/agent-assignments/pending", ""},
      {"assignment_pending", R"({"after":"a b/c"})", "GET", "/v1/agent-assignments/pending",
       "/v1/agent-assignments/pending?after=a+b%2Fc", ""},
      {"assignment_get", R"({"assignment_id":"a/1"})", "GET", "/v1/agent-assignments/a%2F1",
       "/v1/agent-assignments/a%2F1", ""},
      {"assignment_decision", R"({"assignment_id":"a1","decision":"reject"})", "POST",
       "/v1/agent-assignments/a1/decision", "/v1/agent-assignments/a1/decision",
       R"({"decision":"reject"})"},
      {"assignment_request_approval", R"({"assignment_id":"a 1"})", "POST",
       "/v1/agent-assignments/a%201/request-approval",
       "/v1/agent-assignments/a%201/request-approval", "{}"},
      {"secure_input_status", R"({"request_id":")" + hex + R"("})", "GET",
       "/v1/secure-inputs/" + hex, "/v1/secure-inputs/" + hex, ""},
      {"secure_input_cancel", R"({"request_id":")" + hex + R"("})", "POST",
       "/v1/secure-inputs/" + hex + "/cancel", "/v1/secure-inputs/" + hex + "/cancel", "{}"},
  };
  const json::Value answer = parseOrDie(kAnswer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // Without this the requests of earlier cases would still be recorded, and the count of one
    // below would fail from the second case on.
    server_.clearRequests();
    // Registered for the one method and path the case expects, in its escaped form.
    server_.on(c.method, c.path, [](const auto&) { return Reply::json(200, kAnswer); });
    auto r = run(c.name, parseOrDie(c.args));
    // Fatal, because the next line reads the value. It ends the whole test, so later cases do not
    // run after a failure here.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, answer);
    auto reqs = server_.requests();
    // Fatal as well: reqs[0] below must exist. The count also shows that the operation did not
    // send a second request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    // Compares exact bytes, so it separates a request without a body (empty) from one that posts
    // an empty object ("{}").
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  }
}

// An answer need not be an object: arrays, strings, numbers, booleans and null come back as
// successful results. A service answer of null in particular is a value and not an error.
TEST_F(OperationsTest, ScalarAnswersPassThrough) {
  for (std::string body : {"[]", "\"done\"", "42", "null", "true"}) {
    // The lambda copies body, so the handler does not depend on the loop variable. Each round
    // registers the same route again with a new answer.
    server_.on("GET", "/v1/tasks", [body](const auto&) { return Reply::json(200, body); });
    auto r = run("tasks", json::Value());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Compares the written JSON, so it checks the type as well as the content: the string "done"
    // keeps its quotes.
    EXPECT_EQ(json::write(*r), body);
  }
}

// Kept apart from the exact-byte cases because observed_at changes with each call; the members are
// checked one by one here.
TEST_F(OperationsTest, ActivityBody) {
  server_.on("POST", "/v1/conversations/c%2F1/activity",
             [](const auto&) { return Reply::json(200, "{}"); });
  // Both identifiers have the greatest accepted length, 128 and 150 bytes. The refusal test uses
  // 129 and 151.
  const std::string runID(128, 'r');
  const std::string sourceID(150, 's');
  json::Value args = json::Value::object();
  args.set("conversation_id", "c/1");
  args.set("run_id", runID);
  args.set("source_message_id", sourceID);
  args.set("phase", "tool_done");
  // Given as a string, the way the command line supplies numbers.
  args.set("seq", "3");
  // Taken before the call as the reference for the time in the request.
  auto before = std::chrono::system_clock::now();
  auto r = run("activity", args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  json::Value body = parseOrDie(reqs[0].body);
  // Exactly five members: the conversation is in the path only and must not show up in the body as
  // well.
  ASSERT_EQ(body.size(), 5u) << reqs[0].body;
  EXPECT_EQ(body.find("run_id")->asString(), runID);
  EXPECT_EQ(body.find("source_message_id")->asString(), sourceID);
  EXPECT_EQ(body.find("phase")->asString(), "tool_done");
  // An integer on the wire, whatever form the argument had.
  EXPECT_EQ(body.find("seq")->text(), "3");
  const std::string& observed = body.find("observed_at")->asString();
  ASSERT_FALSE(observed.empty());
  // The time has to be written in UTC, marked with Z and not with a numeric offset.
  EXPECT_EQ(observed.back(), 'Z');
  EXPECT_EQ(observed.find("0Z"), std::string::npos) << "trailing zeros kept: " << observed;
  auto t = parseRFC3339(observed);
  ASSERT_TRUE(t.ok()) << observed;
  // Generous: only a wildly wrong clock source would be an hour off.
  auto delta = std::chrono::duration_cast<std::chrono::seconds>(*t - before).count();
  EXPECT_GT(delta, -3600) << observed;
  EXPECT_LT(delta, 3600) << observed;
}

// Each case has to fail with exactly the given message, and the server must not have seen a single
// request by the end. The cases also fix the order of the checks where several arguments are wrong
// or missing.
TEST_F(OperationsTest, RefusalsSendNothing) {
  struct Case {
    std::string name;
    std::string args;
    std::string message;
  };
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // The messages are spelled out again here and not taken from the constants, so a changed wording
  // fails the test.
  const std::string invalidActivity = "invalid activity";
  const std::string invalidCaps = "invalid attachment capabilities";
  const std::string clearAvatar =
      "clear_avatar accepts no arguments and only changes the current employee";
  const std::string callMode = "mode must be audio or video";
  const std::string feedbackLimit = "feedback limit must be 1..100";
  const std::string credential =
      "feedback contains a private profile credential; remove credentials before submitting";
  const std::string opaque =
      "secure input unavailable; inspect host policy or request state (no input or adapter "
      "output is returned)";
  // These fragments are members without their braces. A case wraps one and adds what it wants to
  // test, so the fault lies in the added or missing part: act lacks phase and seq, caps has a
  // runtime_id of the accepted length, and post is a complete feedback body.
  const std::string act = R"("conversation_id":"c","run_id":"r","source_message_id":"s")";
  const std::string caps = R"("runtime_id":")" + std::string(16, 'r') + R"(")";
  const std::string post = R"("client_post_id":"k","body":"b","title":"t")";
  // Many cases sit just beyond a limit: 15 and 129 bytes for runtime_id, 201 characters for a
  // title, 0 and 101 for the feedback limit, 31 and 33 digits for a request_id. Others use a wrong
  // type, a wrong letter case or an explicit null.
  const std::vector<Case> cases = {
      {"conversation_members", "{}", "conversation_id is required"},
      {"conversation_members", R"({"conversation_id":5})", "conversation_id is required"},
      {"conversation_members", R"({"conversation_id":""})", "conversation_id is required"},
      {"send", R"({"client_message_id":"m"})", "conversation_id is required"},
      {"send", R"({"conversation_id":"c"})", "client_message_id is required"},
      {"send", "null", "conversation_id is required"},
      {"receipts", R"({"message_id":"m"})", "conversation_id is required"},
      {"receipts", R"({"conversation_id":"c"})", "message_id is required"},
      {"processed", R"({"conversation_id":"c","message_id":true})", "message_id is required"},
      // The three identifiers are required in their order, before anything else.
      {"activity", R"({"run_id":"r","seq":"x"})", "conversation_id is required"},
      {"activity", R"({"conversation_id":"c","source_message_id":"s"})", "run_id is required"},
      {"activity", R"({"conversation_id":"c","run_id":"r","phase":"nope"})",
       "source_message_id is required"},
      {"activity", "{" + act + R"(,"phase":"done","seq":0})", invalidActivity},
      {"activity", "{" + act + R"(,"phase":"done","seq":"0"})", invalidActivity},
      {"activity", "{" + act + R"(,"phase":"done"})", invalidActivity},
      {"activity", "{" + act + R"(,"phase":"Done","seq":1})", invalidActivity},
      {"activity", "{" + act + R"(,"seq":1})", invalidActivity},
      {"activity",
       R"({"conversation_id":"c","run_id":")" + std::string(129, 'r') +
           R"(","source_message_id":"s","phase":"done","seq":1})",
       invalidActivity},
      {"activity",
       R"({"conversation_id":"c","run_id":"r","source_message_id":")" + std::string(151, 's') +
           R"(","phase":"done","seq":1})",
       invalidActivity},
      {"attachment-capabilities", R"({"file_read":"verified","vision":"verified"})",
       "runtime_id is required"},
      {"attachment-capabilities",
       R"({"runtime_id":")" + std::string(15, 'r') + R"(","file_read":"unknown","vision":"unknown"})",
       invalidCaps},
      {"attachment-capabilities",
       R"({"runtime_id":")" + std::string(129, 'r') +
           R"(","file_read":"unknown","vision":"unknown"})",
       invalidCaps},
      {"attachment-capabilities", "{" + caps + R"(,"file_read":"unknown","vision":"verified"})",
       invalidCaps},
      {"attachment-capabilities", "{" + caps + R"(,"file_read":"VERIFIED","vision":"unknown"})",
       invalidCaps},
      {"attachment-capabilities", "{" + caps + R"(,"file_read":"unknown"})", invalidCaps},
      {"clear_avatar", R"({"x":""})", clearAvatar},
      {"avatar_clear", R"({"user_id":null})", clearAvatar},
      {"task_update", R"({"status":"done"})", "task_id is required"},
      {"call_create", "{}", "callee_id is required"},
      {"call_create", R"({"callee_id":"u","mode":"x"})", "conversation_id is required"},
      {"call_create", R"({"callee_id":"u","conversation_id":"c"})", "client_call_id is required"},
      {"call_create", R"({"callee_id":"u","conversation_id":"c","client_call_id":"k","mode":""})",
       callMode},
      {"call_create",
       R"({"callee_id":"u","conversation_id":"c","client_call_id":"k","mode":null})", callMode},
      {"call_create",
       R"({"callee_id":"u","conversation_id":"c","client_call_id":"k","mode":"Audio"})",
       callMode},
      {"call_action", R"({"action":"hangup"})", "call_id is required"},
      {"feedback_list", R"({"limit":"abc"})", feedbackLimit},
      {"feedback_list", R"({"limit":0})", feedbackLimit},
      {"feedback_list", R"({"limit":101})", feedbackLimit},
      {"feedback_list", R"({"limit":0.5})", feedbackLimit},
      {"feedback_list", R"({"limit":null,"q":"x"})", feedbackLimit},
      {"feedback_get", "{}", "post_id is required"},
      {"feedback_create", "{}",
       "client_post_id must be a nonempty string of at most 128 characters"},
      {"feedback_create", R"({"client_post_id":"  ","body":"b","title":"t"})",
       "client_post_id must be a nonempty string of at most 128 characters"},
      {"feedback_create", R"({"client_post_id":"k","title":"t"})",
       "body must be a nonempty string of at most 20000 characters"},
      {"feedback_create",
       R"({"client_post_id":"k","body":"b","title":")" + std::string(201, 't') + R"("})",
       "title must be a nonempty string of at most 200 characters"},
      {"feedback_create", "{" + post + R"(,"category":"Bug"})",
       "feedback category must be bug, question or suggestion"},
      // The length checks come before the credential scan.
      {"feedback_create",
       R"({"client_post_id":"k","body":")" + std::string(kToken) + R"(","title":")" +
           std::string(201, 't') + R"("})",
       "title must be a nonempty string of at most 200 characters"},
      {"feedback_create",
       R"({"client_post_id":"k","body":"my token is )" + std::string(kToken) +
           R"(!","title":"t"})",
       credential},
      {"feedback_create",
       R"({"client_post_id":"k","body":"b","title":"see )" + std::string(kInvite) + R"("})",
       credential},
      {"feedback_create",
       R"({"client_post_id":")" + std::string(kEnrollment) + R"(","body":"b","title":"t"})",
       credential},
      {"feedback_reply", R"({"client_reply_id":"r","body":"b"})", "post_id is required"},
      {"feedback_reply", R"({"post_id":"p","body":"b"})",
       "client_reply_id must be a nonempty string of at most 128 characters"},
      {"feedback_reply", R"({"post_id":"p","client_reply_id":"r","body":" \n\t "})",
       "body must be a nonempty string of at most 20000 characters"},
      {"feedback_reply",
       R"({"post_id":"p","client_reply_id":"r","body":"x)" + std::string(kToken) + R"(x"})",
       credential},
      {"assignment_get", R"({"assignment_id":1})", "assignment_id is required"},
      {"assignment_decision", R"({"decision":"approve"})", "assignment_id is required"},
      {"assignment_decision", R"({"assignment_id":"a","decision":"Approve"})",
       "decision must be approve or reject"},
      {"assignment_decision", R"({"assignment_id":"a"})", "decision must be approve or reject"},
      {"assignment_request_approval", "{}", "assignment_id is required"},
      {"secure_input_status", R"({"request_id":"0123456789ABCDEF0123456789ABCDEF"})", opaque},
      {"secure_input_status", R"({"request_id":")" + hex.substr(1) + R"("})", opaque},
      {"secure_input_status", "{}", opaque},
      {"secure_input_cancel", R"({"request_id":")" + hex + R"(0"})", opaque},
      {"secure_input_cancel", R"({"request_id":"../../v1/me/avatar/0123456789abcdef0"})", opaque},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // No route is registered in this test; the refusal has to come from the argument checks
    // themselves.
    auto r = run(c.name, parseOrDie(c.args));
    ASSERT_FALSE(r.ok());
    // Compares the full text, so it also shows which of several possible faults was reported.
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Checked once after the loop: the requests are never cleared in this test, so one sent by any
  // of the cases would still be there.
  EXPECT_TRUE(server_.requests().empty());
}

// Matching by text is not enough for callers that use Error::is(). This checks that a fixed
// refusal still carries its identity after it has passed through perform().
TEST_F(OperationsTest, FixedRefusalsKeepTheirIdentity) {
  auto r = run("secure_input_status", parseOrDie(R"({"request_id":"x"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable));
  // The reply body is the invite token and nothing else, so the scan has to find a match that
  // covers the whole text.
  r = run("feedback_reply",
          parseOrDie(R"({"post_id":"p","client_reply_id":"r","body":")" + std::string(kInvite) +
                     R"("})"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrFeedbackCredential));
  EXPECT_TRUE(server_.requests().empty());
}

// With two credentials empty, an ordinary post still has to go through. Searching for "" would
// succeed in any text, so a scan that did not skip empty values would refuse this one.
TEST_F(OperationsTest, EmptyCredentialsAreNotSearchedFor) {
  // Changes a copy of the profile and builds a second client from it; the fixture's client keeps
  // its credentials. The token stays set, so a non-empty secret is still searched for.
  Profile p = client_->profile();
  p.InviteToken.clear();
  p.EnrollmentID.clear();
  auto c = Client::make(p);
  ASSERT_TRUE(c.ok());
  server_.on("POST", "/v1/feedback", [](const auto&) { return Reply::json(201, "{}"); });
  // Calls perform() directly because run() is tied to the fixture's client.
  auto r = perform(*c, "/nonexistent", "feedback_create",
                   parseOrDie(R"({"client_post_id":"k","body":"b","title":"t"})"));
  EXPECT_TRUE(r.ok()) << r.error().message();
  // The request count shows that the post reached the service; the route answers it with 201,
  // which counts as success too.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Names match byte for byte: other letter case, leading or trailing white space and the empty name
// all fail. The list also has plausible names that the table does not offer.
TEST_F(OperationsTest, UnknownNames) {
  for (std::string name : {"Send", "send ", " send", "", "MEMBERS", "runtime report", "file_list",
                           "update_check", "update_decision", "watch", "members\n"}) {
    SCOPED_TRACE("[" + name + "]");
    // The arguments would satisfy send, so the refusal has to come from the name, and a loose
    // match on "Send" or "send " would show up as a request.
    auto r = run(name, parseOrDie(R"({"conversation_id":"c","client_message_id":"m"})"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kErrUnknownOperation));
    EXPECT_EQ(r.error().message(), "unknown operation");
  }
  // A name with an embedded NUL must not match its prefix.
  auto r = run(std::string("send\0x", 6), json::Value());
  // The length 6 is passed explicitly when the name is built; from the literal alone the string
  // would end at the NUL and be the valid name "send".
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrUnknownOperation));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OperationsTest, StatusRefreshesIdentityAndVerifiesGuidelines) {
  // The identifiers belong together: the user's org_id is the organisation's id, and the
  // guidelines below are made out for the same u1 and o1.
  json::Value user = aq::testing::parsed(R"({"id":"u1","display_name":"Ada","org_id":"o1"})");
  json::Value org = aq::testing::parsed(R"({"id":"o1","name":"Acme"})");
  aq::testing::serveIdentity(server_, user, org, aq::testing::validGuidelines("u1", "o1"));
  auto r = run("status", json::Value());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // user and org have to come back as the service sent them, so the written JSON is compared as a
  // whole.
  EXPECT_EQ(json::write(*r->find("user")), json::write(user));
  EXPECT_EQ(json::write(*r->find("org")), json::write(org));
  // The context is derived from the user: display_name "Ada" appears there as employee_name.
  EXPECT_EQ(r->find("identity_context")->find("employee_name")->asString(), "Ada");
  EXPECT_TRUE(r->find("leader_context")->isObject());
  EXPECT_TRUE(r->find("employee_guidelines")->isObject());
  auto g = run("employee_guidelines", json::Value());
  ASSERT_TRUE(g.ok()) << g.error().message();
  // Both operations do the same lookups, so the separate answer has to equal the member inside
  // status.
  EXPECT_EQ(json::write(*g), json::write(*r->find("employee_guidelines")));

  // Guidelines issued for someone else are refused, and nothing is returned.
  aq::testing::serveIdentity(server_, user, org, aq::testing::validGuidelines("u2", "o1"));
  // The guidelines now name u2 while the identity is still u1. The mismatch fails the whole
  // operation, not just the guidelines part of the answer.
  EXPECT_FALSE(run("status", json::Value()).ok());
}

// These two names are not in coreOperations(), so this also shows that operationTable() includes
// them. Their argument faults have to end in the same opaque refusal as those of status and
// cancel.
TEST_F(OperationsTest, SecureInputRequestAndApplyRefuseBadArgumentsOpaquelyBeforeAnyRequest) {
  // Arguments that both refuse before anything is read or sent.
  const json::Value args = parseOrDie(
      R"({"limit":0,"authorized":"true","request_id":"X","target_id":7,"unexpected":1,"feedback":"x"})");
  // One map serves both operations because it carries several faults at once, among them a limit
  // of 0, a malformed request_id and an unexpected member.
  for (std::string name : {"secure_input_request", "secure_input_apply"}) {
    SCOPED_TRACE(name);
    auto r = run(name, args);
    ASSERT_FALSE(r.ok());
    // Checked by identity, so a more telling error in place of the opaque one would fail here.
    EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable)) << r.error().message();
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OperationsTest, VoiceConfigNamesTheProfileOfItsDirectory) {
  aq::testing::TempDir home;
  // The operation has only the directory to go by: its last component, caller-7, has to come back
  // as the profile name, and the directory above profiles as the home.
  const std::string dir = home.sub("profiles/caller-7");
  auto r = perform(*client_, dir, "voice_config", json::Value());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Compares the whole list, since the order of command-line arguments matters: the name has to
  // follow --profile.
  EXPECT_EQ(json::write(*r->find("args")), R"(["voice-bridge","--profile","caller-7"])");
  EXPECT_EQ(r->find("env")->find("AGENT_QUORVEL_HOME")->asString(), home.path());
  EXPECT_EQ(r->find("transport")->asString(), "stdio-jsonl");
  // It asks the service nothing and carries no credential.
  EXPECT_TRUE(server_.requests().empty());
  // Searches the entire written answer for the token, so it would be found in whichever member it
  // appeared.
  EXPECT_EQ(json::write(*r).find(kToken), std::string::npos);

  // The name comes from the directory, so a directory called -x, with its leading dash, has to be
  // refused.
  auto bad = perform(*client_, home.sub("profiles/-x"), "voice_config", json::Value());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid profile name");
}

// Failures after the request has left are a different kind from argument refusals: they have to
// keep what the service said.
TEST_F(OperationsTest, ServiceFailuresPassThroughUnchanged) {
  server_.on("GET", "/v1/secure-inputs/0123456789abcdef0123456789abcdef", [](const auto&) {
    return Reply::json(404, R"({"error":{"code":"secure_input_not_found"}})");
  });
  auto r = run("secure_input_status",
               parseOrDie(R"({"request_id":"0123456789abcdef0123456789abcdef"})"));
  ASSERT_FALSE(r.ok());
  // Looks for the API error within the result and then checks that the status and code of the 404
  // answer survived.
  const Error* api = r.error().find(Error::Kind::Api);
  ASSERT_NE(api, nullptr) << r.error().message();
  EXPECT_EQ(api->apiStatus(), 404);
  EXPECT_EQ(api->apiCode(), "secure_input_not_found");
  // secure_input_status uses the opaque message for its own refusals, so this makes sure that the
  // service's answer is not turned into it.
  EXPECT_FALSE(r.error().is(kErrSecureInputUnavailable));

  // The status is 200 but the body is not JSON, so the call has to fail and not return an empty
  // value.
  server_.on("POST", "/v1/presence", [](const auto&) { return Reply::text(200, "not json"); });
  r = run("presence", json::Value());
  EXPECT_FALSE(r.ok());

  // Comes last because nothing can be served after it. A connection that fails is reported as
  // kErrServiceRequestFailed, not as an API error.
  server_.stop();
  r = run("members", json::Value());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kErrServiceRequestFailed)) << r.error().message();
}

// The fallback is 99, which no case expects as a parsed result, so 99 means "fallback used" and
// kMin means "number out of range".
TEST(IntArg, Values) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string json;  // the value under "v", read as JSON
    int64_t want;
  };
  // The same digits can give different results by form: 9223372036854775808 as a string overflows
  // to the fallback, while as a number it would give kMin. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it arrives as 9007199254740992.
  const std::vector<Case> cases = {
      {"2.9", 2},
      {"-0.5", 0},
      {"-2.9", -2},
      {"1e3", 1000},
      {"12", 12},
      {"-7", -7},
      // Numbers read from JSON are doubles: 2^63 - 1 rounds up out of range.
      {"9223372036854775807", kMin},
      {"9007199254740993", 9007199254740992},
      {"-9223372036854775808", kMin},
      {"9.3e18", kMin},
      {"-9.3e18", kMin},
      {"1e400", kMin},
      {"-1e400", kMin},
      {"\"12\"", 12},
      {"\"+12\"", 12},
      {"\"-12\"", -12},
      {"\"007\"", 7},
      {"\"9223372036854775807\"", kMax},
      {"\"-9223372036854775808\"", kMin},
      {"\"9223372036854775808\"", 99},
      {"\"12x\"", 99},
      {"\"2.0\"", 99},
      {"\" 12\"", 99},
      {"\"12 \"", 99},
      {"\"\"", 99},
      {"\"+\"", 99},
      {"\"+-1\"", 99},
      {"\"0x10\"", 99},
      {"\"1_000\"", 99},
      {"true", 99},
      {"null", 99},
      {"[1]", 99},
      {"{\"v\":1}", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The value is put in as raw JSON text, so the reader produces it and intArg() treats numbers
    // as doubles.
    json::Value args = parseOrDie("{\"v\":" + c.json + "}");
    EXPECT_EQ(intArg(args, "v", 99), c.want);
  }
  EXPECT_EQ(intArg(parseOrDie("{}"), "v", 99), 99);
  // A null map behaves like an empty one. Another fallback, -3, shows that the argument is
  // returned and not a fixed value.
  EXPECT_EQ(intArg(json::Value(), "v", -3), -3);
}

// The counterpart of the cases above: integers that never were JSON text keep all 64 bits, and
// other numbers are still truncated or refused as doubles.
TEST(IntArg, NumbersBuiltInCode) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The source-session channel hands over exact integers.
  EXPECT_EQ(intArg(mapOf("v", json::Value(static_cast<long long>(kMax))), "v", 0), kMax);
  EXPECT_EQ(intArg(mapOf("v", json::Value(static_cast<long long>(kMin))), "v", 0), kMin);
  // The value that loses its last digit when read from JSON stays exact here.
  EXPECT_EQ(intArg(mapOf("v", json::Value(9007199254740993LL)), "v", 0), 9007199254740993);
  // Has no exact integer form, so it takes the double path and is truncated toward zero.
  EXPECT_EQ(intArg(mapOf("v", json::Value(-2.75)), "v", 0), -2);
  EXPECT_EQ(intArg(mapOf("v", json::Value(1e300)), "v", 0), kMin);
  EXPECT_EQ(intArg(mapOf("v", json::Value::number("1e999")), "v", 0), kMin);
  // Twenty digits do not fit an int64, so the exact read fails. The double, about 1e20, is out of
  // range as well, which gives kMin.
  EXPECT_EQ(intArg(mapOf("v", json::Value::number("99999999999999999999")), "v", 0), kMin);
}

// Checks type and emptiness only. A string of two spaces is accepted, since required() does not
// look for blank text as feedbackText() does.
TEST(Required, Values) {
  struct Case {
    std::string json;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"\"x\"", true}, {"\"  \"", true}, {"\"\"", false}, {"5", false},
      {"true", false}, {"null", false},  {"[\"x\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = required(parseOrDie("{\"task_id\":" + c.json + "}"), "task_id");
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      // Writing the result back as JSON and comparing it with the input shows that the value was
      // not trimmed.
      EXPECT_EQ(json::write(json::Value(*r)), c.json);
    } else {
      EXPECT_EQ(r.error().message(), "task_id is required");
    }
  }
  // A null map gives the same kind of message as a missing value, built from the key that was
  // asked for.
  auto missing = required(json::Value(), "conversation_id");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "conversation_id is required");
}

// Tests the limit in code points and the refusal of blank text, with valid, white-space and broken
// UTF-8 input.
TEST(FeedbackText, Values) {
  std::string han20000;
  // Three bytes per character: 60000 bytes but 20000 code points. A length check in bytes would
  // refuse it.
  for (int i = 0; i < 20000; ++i) han20000 += "\xE4\xB8\xAD";  // U+4E2D
  struct Case {
    std::string value;
    std::size_t max;
    bool ok;
  };
  // Several inputs appear twice, once at the limit where they pass and once beyond it where they
  // fail, which fixes the exact count. Broken bytes are not white space, so three of them pass a
  // limit of 3.
  const std::vector<Case> cases = {
      {"abc", 3, true},
      {"abcd", 3, false},
      {"", 5, false},
      {"  ", 5, false},
      {" \t\r\n\v\f", 10, false},
      {"\xE3\x80\x80", 5, false},           // ideographic space
      {"\xC2\xA0\xE2\x80\x83", 5, false},   // no-break space, em space
      {"\xE2\x80\x8B", 5, true},            // zero-width space is not white space
      {" x ", 3, true},                     // white space counts toward the length
      {" x ", 2, false},
      {han20000, 20000, true},
      {han20000 + "\xE4\xB8\xAD", 20000, false},
      {"\xFF\xFE\xFD", 3, true},            // broken bytes count one each
      {"\xFF\xFE\xFD\xFC", 3, false},
      {"\xE4\xB8", 1, false},               // a cut-off sequence: two bytes, two
      {"\xE4\xB8", 2, true},
      {"\xED\xA0\x80", 2, false},           // an encoded surrogate is broken: three
      {"\xC0\x80", 1, false},               // overlong
      {"\xF4\x90\x80\x80", 3, false},       // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", 1, true},        // one emoji
  };
  for (const auto& c : cases) {
    // Shortened to 40 bytes because the longest value would fill the trace with 60000.
    SCOPED_TRACE(json::write(json::Value(c.value.substr(0, 40))) + " max " +
                 std::to_string(c.max));
    // Built in code, because the broken byte sequences are not valid JSON text to parse.
    auto r = feedbackText(mapOf("title", json::Value(c.value)), "title", c.max);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);  // untrimmed
    } else {
      EXPECT_EQ(r.error().message(), "title must be a nonempty string of at most " +
                                         std::to_string(c.max) + " characters");
    }
  }
  // Values of another type are refused with the same message as a blank or overlong text; 5 is not
  // converted to "5".
  for (std::string other : {"5", "null", "true", "[\"x\"]"}) {
    auto r = feedbackText(parseOrDie("{\"body\":" + other + "}"), "body", 20000);
    ASSERT_FALSE(r.ok()) << other;
    EXPECT_EQ(r.error().message(), "body must be a nonempty string of at most 20000 characters");
  }
}

// A value of another type reads like a missing one. Operations that accept an optional string
// therefore cannot tell the two apart through stringArg().
TEST(StringArg, OnlyStringsCount) {
  json::Value args = parseOrDie(R"({"a":"x","b":5,"c":true,"d":null,"e":["x"]})");
  EXPECT_EQ(stringArg(args, "a"), "x");
  for (const char* key : {"b", "c", "d", "e", "missing"}) EXPECT_EQ(stringArg(args, key), "");
  // A null map is accepted and gives the empty string.
  EXPECT_EQ(stringArg(json::Value(), "a"), "");
}

}  // namespace
}  // namespace aq
