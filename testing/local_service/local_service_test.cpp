/*
 * Starts a LocalService for each test and talks to it over HTTP through the program's own Client,
 * checking that its answers are what a client relies on. Most tests follow one path: the service
 * issues an invitation, enrol() trades it for a Profile, agent() turns that into a Client, and
 * call() reduces each answer to an Outcome. The service object is also used directly, to speak as
 * the human members, inject failures, rewrite answers and read counters. Within a test this state
 * builds up, so the order of calls matters: sequence numbers, counts and revocations depend on
 * what ran before.
 */
#include "testing/local_service/local_service.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "client/base/crypto.h"
#include "client/core/api_client.h"
#include "testing/support/json_members.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"

namespace aq::testing {
namespace {

// What a call through the program's own client gave: the decoded answer, or
// the service's status and code.
struct Outcome {
  // Stays false for both kinds of failure. On success status is left at 0, not 200, so a status
  // check only makes sense for refusals.
  bool ok = false;
  json::Value body;
  int status = 0;
  std::string code;
  std::string text;  // any other failure
};

// Sends one request and sorts the result into one of three shapes: body on success, status and
// code when the service refused, text for anything else. A used invitation, for example, gives
// ok=false, status 409, code "invite_used" and an empty text.
Outcome call(const Client& client, std::string_view method, std::string_view path,
             std::optional<json::Value> send = std::nullopt) {
  Outcome o;
  json::Value dest;
  // An absent body becomes a null pointer, which differs from passing an empty object. The pointer
  // refers to this function's own copy of send, so it stays valid for the whole call.
  Status s = client.json(method, path, send ? &*send : nullptr, &dest);
  if (s.ok()) {
    o.ok = true;
    o.body = std::move(dest);
    return o;
  }
  // Separates a refusal by the service from other failures. In the other branch status remains 0,
  // so a test that expects 401 or 404 cannot pass by accident on some unrelated error.
  if (const Error* api = s.error().find(Error::Kind::Api)) {
    o.status = api->apiStatus();
    o.code = api->apiCode();
  } else {
    o.text = s.error().message();
  }
  return o;
}

// The default device and instance make two calls with the same invitation and enrolment id produce
// equal bodies, which is what a retry needs. Tests that want a conflict override a single
// argument.
json::Value enrolmentBody(const std::string& invite, const std::string& enrollment, const std::string& device = "device-a",
                          const std::string& instance = "instance-a") {
  return object({{"invite_token", invite},
                 {"enrollment_id", enrollment},
                 {"device_id", device},
                 {"instance_id", instance},
                 {"machine_name", "test-box"}});
}

// GoogleTest builds a new fixture object for each TEST_F, so every such test begins with its own
// service and no agents, messages or events from another test.
class LocalServiceTest : public ::testing::Test {
 protected:
  // Sets nothing but the server address, so the client has no token or identity to present. Used
  // for enrolment itself, the public documents and the control endpoints.
  Client anonymous() {
    Profile p;
    p.ServerURL = svc.url();
    return *Client::make(p);
  }

  // An enrolled agent's profile, as setup would store it.
  Profile enrol(const std::string& invite, const std::string& enrollment = "enrollment-1",
                const std::string& device = "device-a", const std::string& instance = "instance-a") {
    // EXPECT is used because ASSERT macros need a function returning void. A failed enrolment is
    // therefore recorded with its status and code, and the test carries on with whatever fields
    // the answer held.
    Outcome o = call(anonymous(), "POST", "/v1/agent-enrollments", enrolmentBody(invite, enrollment, device, instance));
    EXPECT_TRUE(o.ok) << o.status << " " << o.code << o.text;
    Profile p;
    p.ServerURL = svc.url();
    p.Token = str(o.body, "agent_token");
    p.DeviceID = str(o.body, "device_id");
    p.InstanceID = str(o.body, "instance_id");
    p.ConversationID = str(o.body, "conversation_id");
    // The user and org objects are kept whole, so a test can compare them with what /v1/me answers
    // later.
    if (const json::Value* u = o.body.find("user")) p.User = *u;
    if (const json::Value* g = o.body.find("org")) p.Org = *g;
    return p;
  }

  Client agent(const Profile& p) { return *Client::make(p); }

  // Shared by all clients a test makes. Two agents enrolled in one test see the same conversations
  // store, counters and injected failures.
  LocalService svc;
};

// An invitation is tied to the enrolment, device and instance that first used it. Repeating all
// three returns the same credentials, while changing one of them is a conflict.
TEST_F(LocalServiceTest, EnrolmentIsIdempotentPerEnrollmentAndSingleUse) {
  std::string invite = svc.createInvitation();
  Client anon = anonymous();
  Outcome first = call(anon, "POST", "/v1/agent-enrollments", enrolmentBody(invite, "enr-1"));
  ASSERT_TRUE(first.ok) << first.code;
  EXPECT_FALSE(str(first.body, "agent_token").empty());
  EXPECT_EQ(str(first.body, "device_id"), "device-a");
  EXPECT_EQ(str(first.body, "instance_id"), "instance-a");
  EXPECT_EQ(str(first.body, "server_url"), svc.url());
  EXPECT_FALSE(str(first.body, "conversation_id").empty());
  // Points into first.body, so first must stay alive and unchanged until the comparison with the
  // repeated answer below.
  const json::Value* user = first.body.find("user");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(str(*user, "kind"), "agent");
  EXPECT_EQ(str(*user, "org_id"), svc.primaryOrgId());
  EXPECT_EQ(str(*first.body.find("org"), "id"), svc.primaryOrgId());

  // The client's crash-safe retry repeats the same identifiers.
  Outcome again = call(anon, "POST", "/v1/agent-enrollments", enrolmentBody(invite, "enr-1"));
  ASSERT_TRUE(again.ok) << again.code;
  EXPECT_EQ(str(again.body, "agent_token"), str(first.body, "agent_token"));
  EXPECT_EQ(str(*again.body.find("user"), "id"), str(*user, "id"));
  // Two successful POSTs but one enrolment: the repeat was answered from the first result and
  // created no second agent.
  EXPECT_EQ(svc.enrolmentCount(), 1u);

  struct Case {
    const char* name;
    json::Value body;
    int status;
    const char* code;
  };
  // The first three rows each change one identifier of the enrolment already made and get 409. An
  // unknown invitation gets 404. The last two are malformed: one leaves enrollment_id out, the
  // other replaces it with the number 7, so the type is checked as well as the presence.
  const Case cases[] = {
      {"another enrolment", enrolmentBody(invite, "enr-2"), 409, "invite_used"},
      {"same enrolment, other device", enrolmentBody(invite, "enr-1", "device-b"), 409, "invite_used"},
      {"same enrolment, other instance", enrolmentBody(invite, "enr-1", "device-a", "instance-b"), 409, "invite_used"},
      {"unknown invitation", enrolmentBody("aqi_nobody", "enr-3"), 404, "invite_not_found"},
      {"no enrollment_id", object({{"invite_token", invite}, {"device_id", "d"}, {"instance_id", "i"}}), 400,
       "invalid_request"},
      {"enrollment_id not a string", enrolmentBody(invite, "x").set("enrollment_id", 7), 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    Outcome o = call(anon, "POST", "/v1/agent-enrollments", c.body);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
  }
  // None of the six refusals may leave a partial enrolment behind.
  EXPECT_EQ(svc.enrolmentCount(), 1u);
}

TEST_F(LocalServiceTest, LostEnrolmentAnswerIsRecoveredByTheRetry) {
  std::string invite = svc.createInvitation();
  // Only the first POST is made to fail, and it fails after the enrolment has been carried out.
  // The count of 1 below, next to a 502 answer, shows that order.
  svc.injectFailure({"POST", "/v1/agent-enrollments", 502, "bad_gateway", 1, true});
  Client anon = anonymous();
  Outcome lost = call(anon, "POST", "/v1/agent-enrollments", enrolmentBody(invite, "enr-1"));
  EXPECT_EQ(lost.status, 502);
  EXPECT_EQ(svc.enrolmentCount(), 1u);  // the service committed before the answer was lost
  Outcome retry = call(anon, "POST", "/v1/agent-enrollments", enrolmentBody(invite, "enr-1"));
  ASSERT_TRUE(retry.ok) << retry.code;
  EXPECT_EQ(svc.enrolmentCount(), 1u);
  // Both POSTs reached the service, yet the enrolment count stayed at 1. The figure also shows
  // that the client did not silently repeat the request after the 502, which would have made it 3.
  EXPECT_EQ(svc.requestCount("POST", "/v1/agent-enrollments"), 2u);
}

TEST_F(LocalServiceTest, EveryAgentRequestNeedsTheTokenAndItsEnrolledDevice) {
  Profile p = enrol(svc.createInvitation());
  // Proves that the unmodified profile works, so the 401 answers below can only come from the one
  // field each case changes.
  ASSERT_TRUE(call(agent(p), "GET", "/v1/me").ok);

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Profile&);
  };
  const Case cases[] = {
      {"no token", [](Profile& q) { q.Token.clear(); }},
      {"unknown token", [](Profile& q) { q.Token = "aqt_forged"; }},
      {"other device", [](Profile& q) { q.DeviceID = "device-z"; }},
      {"other instance", [](Profile& q) { q.InstanceID = "instance-z"; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so one change does not carry over into the next case.
    Profile q = p;
    c.change(q);
    // The last path does not exist, yet it must answer 401 and not 404: the credentials are
    // checked before the route. An enrolled agent asking for an unknown path gets 404, as
    // RefusesLikeTheService checks.
    for (const char* path : {"/v1/me", "/v1/conversations", "/v1/employee-guidelines", "/v1/no-such-thing"}) {
      Outcome o = call(agent(q), "GET", path);
      EXPECT_EQ(o.status, 401) << c.name << " " << path;
      EXPECT_EQ(o.code, "unauthorized") << c.name << " " << path;
    }
  }

  // Comes after the loop because it ends the profile's access for the rest of the test. The same
  // token that worked at the top must now give 401.
  svc.revokeAgent(str(p.User, "id"));
  EXPECT_EQ(call(agent(p), "GET", "/v1/me").status, 401);
  // The public documents need no token.
  EXPECT_TRUE(call(anonymous(), "GET", "/.well-known/agent-quorvel.json").ok);
  EXPECT_TRUE(call(anonymous(), "GET", "/downloads/manifest.json").ok);
}

TEST_F(LocalServiceTest, MeAnswersTheEnrolledIdentity) {
  // The options are positional: display name, then partnerOrg, then withLeader. This asks for an
  // agent called Ada in the primary organisation, with a leader.
  Profile p = enrol(svc.createInvitation({"Ada", false, true}));
  Outcome me = call(agent(p), "GET", "/v1/me");
  ASSERT_TRUE(me.ok);
  // Compares whole objects, so a field that enrolment and /v1/me report differently fails here
  // even if no test names it.
  EXPECT_EQ(*me.body.find("user"), p.User);
  EXPECT_EQ(*me.body.find("org"), p.Org);
  EXPECT_EQ(str(*me.body.find("user"), "display_name"), "Ada");
  EXPECT_EQ(str(*me.body.find("user"), "home_org_id"), svc.primaryOrgId());
}

// The checks a client makes of the guidelines document, for the identity
// that /v1/me gives.
void expectVerifiableGuidelines(const json::Value& g, const json::Value& me, bool assigned) {
  EXPECT_EQ(str(g, "policy_id"), "digital-employee-basics");
  std::string version = str(g, "version");
  // The version must be 1 to 128 bytes long and contain no line break.
  EXPECT_TRUE(!version.empty() && version.size() <= 128 && version.find_first_of("\r\n") == std::string::npos);
  std::string content = str(g, "content");
  EXPECT_NE(content.find_first_not_of(" \t\r\n"), std::string::npos);
  EXPECT_LE(content.size(), 131072u);
  // The digest is recomputed over the decoded content, so it must cover the text as a client sees
  // it and not its escaped JSON form.
  EXPECT_EQ(str(g, "sha256"), sha256Hex(content));
  EXPECT_EQ(str(g, "scope"), "basic_conduct");
  EXPECT_EQ(str(g, "business_role_status"), "not_configured");
  EXPECT_EQ(str(g, "business_training"), "confirm_privately_with_manager");
  EXPECT_EQ(str(g, "claim_scope"), "guidelines_delivered_not_training_certification");

  const json::Value& user = *me.find("user");
  const json::Value& org = *me.find("org");
  const json::Value* ctx = g.find("context");
  // A failed ASSERT leaves only this helper, and the calling test carries on. The check has to
  // come before the lookups below, which dereference ctx.
  ASSERT_TRUE(ctx && ctx->isObject());
  EXPECT_EQ(str(*ctx, "user_id"), str(user, "id"));
  EXPECT_EQ(str(*ctx, "org_id"), str(org, "id"));
  EXPECT_EQ(str(user, "org_id"), str(org, "id"));
  // These two fields are optional. They are compared only when the identity has them; if the
  // context then lacks one, a default value takes its place and the comparison fails unless the
  // identity holds that same default.
  for (const char* key : {"home_org_id", "source_agent_id"}) {
    const json::Value* mine = user.find(key);
    const json::Value* theirs = ctx->find(key);
    if (mine) {
      EXPECT_EQ(theirs ? *theirs : json::Value(), *mine) << key;
    }
  }
  const json::Value* leader = ctx->find("leader_context");
  ASSERT_TRUE(leader && leader->isObject());
  EXPECT_EQ(str(*leader, "relationship"), "source_organization_manager");
  EXPECT_EQ(str(*leader, "private_contact"), "use_manager_organization_profile");
  // The leader block is present in both cases. Without a leader the manager fields must read as
  // empty strings, so a client is never handed a manager together with the status "unassigned".
  if (assigned) {
    EXPECT_EQ(str(*leader, "status"), "assigned");
    EXPECT_FALSE(str(*leader, "manager_id").empty());
    EXPECT_FALSE(str(*leader, "manager_org_id").empty());
  } else {
    EXPECT_EQ(str(*leader, "status"), "unassigned");
    for (const char* key : {"manager_id", "manager_org_id", "manager_name"}) EXPECT_EQ(str(*leader, key), "") << key;
  }
}

TEST_F(LocalServiceTest, GuidelinesPassEveryCheckForTheirAgent) {
  struct Case {
    const char* name;
    LocalService::InvitationOptions invite;
  };
  const Case cases[] = {
      {"primary with leader", {"", false, true}},
      {"primary without leader", {"", false, false}},
      {"partner organisation", {"", true, true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The helper's own messages do not say which case is running, so the trace adds the case name
    // to them.
    SCOPED_TRACE(c.name);
    // The three agents share one service, so each needs its own invitation and enrolment id:
    // "enr-1", "enr-2" and "enr-3". The device and instance stay at their defaults, which separate
    // invitations allow.
    Profile p = enrol(svc.createInvitation(c.invite), "enr-" + std::to_string(++n));
    Client a = agent(p);
    Outcome me = call(a, "GET", "/v1/me");
    Outcome g = call(a, "GET", "/v1/employee-guidelines");
    ASSERT_TRUE(me.ok && g.ok);
    expectVerifiableGuidelines(g.body, me.body, c.invite.withLeader);
    if (c.invite.withLeader) {
      std::string manager = str(*g.body.find("context")->find("leader_context"), "manager_id");
      // The leader comes from the organisation that issued the invitation, so a partner agent must
      // not be given the primary organisation's manager.
      EXPECT_EQ(manager, c.invite.partnerOrg ? svc.partnerHumanId() : svc.managerId());
    }
  }
}

// Joining an assignment gives an existing agent a second identity in the partner organisation,
// with its own token, device and instance.
TEST_F(LocalServiceTest, AssignmentSeatHasItsOwnVerifiableIdentity) {
  Profile p = enrol(svc.createInvitation());
  Client a = agent(p);
  Outcome pending = call(a, "GET", "/v1/agent-assignments/pending");
  ASSERT_TRUE(pending.ok);
  // The fixture does nothing to create this assignment: a newly enrolled agent already has one
  // pending.
  ASSERT_EQ(pending.body.find("items")->size(), 1u);
  std::string id = str(pending.body.find("items")->items()[0], "id");

  json::Value join = object({{"enrollment_id", "seat-enr"}, {"device_id", "device-s"}, {"instance_id", "instance-s"}});
  Outcome seat = call(a, "POST", "/v1/agent-assignments/" + id + "/join", join);
  ASSERT_TRUE(seat.ok) << seat.code;
  // Joining is idempotent like enrolment: the same identifiers must bring back the same token.
  Outcome repeat = call(a, "POST", "/v1/agent-assignments/" + id + "/join", join);
  EXPECT_EQ(str(repeat.body, "agent_token"), str(seat.body, "agent_token"));
  const json::Value& user = *seat.body.find("user");
  // The seat's user links back to the agent that joined and keeps the primary organisation as its
  // home, while its current organisation is the partner.
  EXPECT_EQ(str(user, "source_agent_id"), str(p.User, "id"));
  EXPECT_EQ(str(user, "home_org_id"), svc.primaryOrgId());
  EXPECT_EQ(str(*seat.body.find("org"), "id"), svc.partnerOrgId());

  // Takes over the server address and replaces the three credentials together, since a token is
  // accepted only with its own device and instance. User and Org still describe the original
  // agent, which is why the checks below use /v1/me.
  Profile sp = p;
  sp.Token = str(seat.body, "agent_token");
  sp.DeviceID = "device-s";
  sp.InstanceID = "instance-s";
  Outcome me = call(agent(sp), "GET", "/v1/me");
  Outcome g = call(agent(sp), "GET", "/v1/employee-guidelines");
  ASSERT_TRUE(me.ok && g.ok);
  expectVerifiableGuidelines(g.body, me.body, true);
}

TEST_F(LocalServiceTest, MessagesKeepSeqOrderAndClientMessageIdempotency) {
  Profile p = enrol(svc.createInvitation());
  Client a = agent(p);
  std::string path = "/v1/conversations/" + p.ConversationID + "/messages";
  json::Value send = object({{"client_message_id", "cm-1"}, {"kind", "text"}, {"body", object({{"text", "hello"}})}});
  Outcome first = call(a, "POST", path, send);
  ASSERT_TRUE(first.ok) << first.code;
  EXPECT_EQ(num(first.body, "seq"), 1);
  // The same client_message_id returns the stored message with its id and seq. The total of five
  // checked further down confirms that the replay was not stored again.
  Outcome replay = call(a, "POST", path, send);
  ASSERT_TRUE(replay.ok);
  EXPECT_EQ(str(replay.body, "id"), str(first.body, "id"));
  EXPECT_EQ(num(replay.body, "seq"), 1);

  // Even numbers come from the human and odd ones from the agent, so messages 2 to 5 show that
  // both senders draw on one sequence. The agent's posts also show that kind may be left out and
  // body may be a bare string.
  for (int i = 2; i <= 5; ++i) {
    if (i % 2 == 0) {
      ASSERT_FALSE(svc.postAsHuman(p.ConversationID, "from human " + std::to_string(i)).isNull());
    } else {
      ASSERT_TRUE(call(a, "POST", path, object({{"client_message_id", "cm-" + std::to_string(i)}, {"body", "x"}})).ok);
    }
  }
  ASSERT_EQ(svc.messages(p.ConversationID).size(), 5u);

  struct Window {
    const char* query;
    std::vector<int64_t> seqs;
    bool more;
  };
  // Both bounds are exclusive, and items come in ascending order even when reading backwards. With
  // five messages, before_seq=4&limit=2 picks the two nearest below 4, giving 2 and 3, and
  // has_more is true because 1 remains. With before_seq=3&limit=100 both 1 and 2 fit, so nothing
  // is left.
  const Window windows[] = {
      {"after_seq=0&limit=100", {1, 2, 3, 4, 5}, false},
      {"after_seq=3&limit=100", {4, 5}, false},
      {"after_seq=0&limit=2", {1, 2}, true},
      {"backwards=true&limit=2", {4, 5}, true},
      {"before_seq=4&limit=2", {2, 3}, true},
      {"before_seq=3&limit=100", {1, 2}, false},
  };
  for (const auto& w : windows) {
    Outcome o = call(a, "GET", path + "?" + w.query);
    ASSERT_TRUE(o.ok) << w.query << " " << o.code;
    std::vector<int64_t> seqs;
    for (const auto& m : o.body.find("items")->items()) seqs.push_back(num(m, "seq"));
    EXPECT_EQ(seqs, w.seqs) << w.query;
    EXPECT_EQ(o.body.find("has_more")->asBool(), w.more) << w.query;
  }
}

TEST_F(LocalServiceTest, EventsCarryOnlyOtherSendersMessages) {
  Profile p = enrol(svc.createInvitation());
  Client a = agent(p);
  // The agent's own message goes in first. Three messages are posted in all, and the page below
  // must hold only the two from other senders.
  ASSERT_TRUE(call(a, "POST", "/v1/conversations/" + p.ConversationID + "/messages",
                   object({{"client_message_id", "own"}, {"body", object({{"text", "mine"}})}}))
                  .ok);
  json::Value m1 = svc.postAsHuman(p.ConversationID, "first");
  json::Value m2 = svc.postAsHuman(svc.teamConversationId(), "to the team", svc.colleagueId());
  ASSERT_FALSE(m1.isNull() || m2.isNull());

  Outcome page = call(a, "GET", "/v1/events?cursor=0&limit=100");
  ASSERT_TRUE(page.ok);
  // Refers into page.body, so page has to outlive the later requests that take their cursors from
  // these items.
  const auto& items = page.body.find("items")->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(str(items[0], "type"), "message.created");
  EXPECT_EQ(str(items[0], "conversation_id"), p.ConversationID);
  EXPECT_EQ(str(*items[0].find("data"), "id"), str(m1, "id"));
  EXPECT_EQ(str(items[1], "conversation_id"), svc.teamConversationId());
  // Event ids rise across conversations, not just within one, so a single cursor can cover them
  // all. next_cursor is the id of the last item delivered.
  EXPECT_LT(num(items[0], "id"), num(items[1], "id"));
  EXPECT_EQ(num(page.body, "next_cursor"), num(items[1], "id"));

  // The cursor is exclusive: starting from the first event's id returns only the second.
  Outcome rest = call(a, "GET", "/v1/events?cursor=" + std::to_string(num(items[0], "id")) + "&limit=100");
  ASSERT_EQ(rest.body.find("items")->size(), 1u);
  Outcome none = call(a, "GET", "/v1/events?cursor=" + std::to_string(num(items[1], "id")) + "&limit=100");
  EXPECT_EQ(none.body.find("items")->size(), 0u);
  // An empty page repeats the cursor it was given. A client that stores next_cursor after each
  // poll therefore does not fall back and read old events again.
  EXPECT_EQ(num(none.body, "next_cursor"), num(items[1], "id"));
  EXPECT_TRUE(call(a, "POST", "/v1/events/ack", object({{"cursor", num(items[1], "id")}})).ok);
  EXPECT_EQ(call(a, "GET", "/v1/events?cursor=0&limit=0").status, 400);

  // Reading the events delivered the message.
  Outcome receipts =
      call(a, "GET", "/v1/conversations/" + p.ConversationID + "/messages/" + str(m1, "id") + "/receipts");
  ASSERT_TRUE(receipts.ok);
  ASSERT_EQ(receipts.body.find("items")->size(), 1u);
  EXPECT_EQ(str(receipts.body.find("items")->items()[0], "state"), "delivered");
}

TEST_F(LocalServiceTest, RefusesLikeTheService) {
  Profile p = enrol(svc.createInvitation());
  // A second agent, so that there is a conversation that exists but that the first agent does not
  // belong to.
  Profile other = enrol(svc.createInvitation(), "enrollment-2", "device-b", "instance-b");
  Client a = agent(p);
  std::string mine = "/v1/conversations/" + p.ConversationID;
  std::string theirs = "/v1/conversations/" + other.ConversationID;
  struct Case {
    const char* method;
    std::string path;
    std::optional<json::Value> body;
    int status;
    const char* code;
  };
  // Another agent's conversation gets the same 404 as an unknown id, so the answer does not reveal
  // that it exists. A known path with the wrong method gives 405, while an unknown path gives 404.
  // Giving after_seq and before_seq together is refused, as is a limit of 201.
  const Case cases[] = {
      {"GET", theirs + "/messages", std::nullopt, 404, "not_found"},
      {"GET", "/v1/conversations/unknown/messages", std::nullopt, 404, "not_found"},
      {"POST", mine + "/messages", object({{"body", "no id"}}), 400, "invalid_request"},
      {"POST", mine + "/messages", object({{"client_message_id", "x"}}), 400, "invalid_request"},
      {"GET", mine + "/messages?after_seq=1&before_seq=3", std::nullopt, 400, "invalid_request"},
      {"GET", mine + "/messages?limit=201", std::nullopt, 400, "invalid_request"},
      {"DELETE", "/v1/me", std::nullopt, 405, "method_not_allowed"},
      {"PUT", mine + "/messages", object({}), 405, "method_not_allowed"},
      {"GET", "/v1/nothing-here", std::nullopt, 404, "not_found"},
      {"PATCH", "/v1/tasks/unknown", object({{"status", "done"}}), 404, "not_found"},
      {"POST", "/v1/tasks", object({{"description", "no title"}}), 400, "invalid_request"},
      {"POST", "/v1/calls/unknown/actions", object({{"action", "hangup"}}), 404, "not_found"},
      {"GET", "/v1/feedback/unknown", std::nullopt, 404, "not_found"},
      {"GET", "/v1/agent-assignments/unknown", std::nullopt, 404, "not_found"},
      {"POST", "/v1/agent-attachment-capabilities",
       object({{"runtime_id", "runtime-0123456789"}, {"file_read", "unknown"}, {"vision", "verified"}}), 400,
       "invalid_request"},
      {"GET", "/v1/secure-inputs/0123456789abcdef0123456789abcdef", std::nullopt, 404, "not_found"},
      {"POST", mine + "/activity", object({{"run_id", "r"}, {"source_message_id", "m"}, {"seq", 0}, {"phase", "done"}}),
       400, "invalid_request"},
  };
  for (const auto& c : cases) {
    Outcome o = call(a, c.method, c.path, c.body);
    EXPECT_EQ(o.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(o.code, c.code) << c.method << " " << c.path;
  }

  // A body that is not one JSON object.
  auto raw = a.request("POST", mine + "/messages", std::string("{not json"), "application/json");
  ASSERT_FALSE(raw.ok());
  ASSERT_NE(raw.error().find(Error::Kind::Api), nullptr);
  EXPECT_EQ(raw.error().find(Error::Kind::Api)->apiStatus(), 400);
  EXPECT_EQ(raw.error().find(Error::Kind::Api)->apiCode(), "invalid_request");
}

TEST_F(LocalServiceTest, OperationsKeepTheirState) {
  Profile p = enrol(svc.createInvitation());
  Client a = agent(p);
  Outcome task = call(a, "POST", "/v1/tasks", object({{"title", "Write report"}}));
  ASSERT_TRUE(task.ok);
  EXPECT_EQ(str(task.body, "status"), "open");
  // A PATCH changes only the fields it names: the title must survive an update that sends just a
  // status.
  Outcome updated = call(a, "PATCH", "/v1/tasks/" + str(task.body, "id"), object({{"status", "done"}}));
  EXPECT_EQ(str(updated.body, "status"), "done");
  EXPECT_EQ(str(updated.body, "title"), "Write report");
  EXPECT_EQ(call(a, "GET", "/v1/tasks").body.find("items")->size(), 1u);

  json::Value callBody = object({{"callee_id", svc.managerId()},
                                 {"conversation_id", p.ConversationID},
                                 {"client_call_id", "call-1"},
                                 {"mode", "video"}});
  Outcome placed = call(a, "POST", "/v1/calls", callBody);
  ASSERT_TRUE(placed.ok) << placed.code;
  // The repeated client_call_id finds the call already placed and does not start a second one.
  EXPECT_EQ(str(call(a, "POST", "/v1/calls", callBody).body, "id"), str(placed.body, "id"));
  std::string actions = "/v1/calls/" + str(placed.body, "id") + "/actions";
  EXPECT_EQ(str(call(a, "POST", actions, object({{"action", "cancel"}})).body, "state"), "cancelled");
  // A cancelled call is finished, so a further action conflicts with its state and gets 409,
  // unlike the 404 for an unknown call.
  EXPECT_EQ(call(a, "POST", actions, object({{"action", "hangup"}})).status, 409);

  json::Value post =
      object({{"client_post_id", "fp-1"}, {"title", "Crash"}, {"body", "It broke"}, {"category", "bug"}});
  Outcome created = call(a, "POST", "/v1/feedback", post);
  ASSERT_TRUE(created.ok);
  EXPECT_EQ(str(call(a, "POST", "/v1/feedback", post).body, "id"), str(created.body, "id"));
  std::string fid = str(created.body, "id");
  ASSERT_TRUE(
      call(a, "POST", "/v1/feedback/" + fid + "/replies", object({{"client_reply_id", "r1"}, {"body", "more"}})).ok);
  EXPECT_EQ(num(call(a, "GET", "/v1/feedback/" + fid).body, "reply_count"), 1);
  // The query matches the post's body, "It broke", since the title does not contain the word. The
  // status filter on the next line must exclude the same post, which nobody has closed.
  EXPECT_EQ(call(a, "GET", "/v1/feedback?q=broke&limit=5").body.find("items")->size(), 1u);
  EXPECT_EQ(call(a, "GET", "/v1/feedback?status=closed").body.find("items")->size(), 0u);

  std::string assignment = str(call(a, "GET", "/v1/agent-assignments").body.find("items")->items()[0], "id");
  std::string apath = "/v1/agent-assignments/" + assignment;
  // The order matters: approval is requested, then rejected, and the rejection is final. A later
  // approval gets 409, and the assignment no longer appears in the pending list.
  EXPECT_EQ(str(call(a, "POST", apath + "/request-approval", object({})).body, "status"), "approval_requested");
  EXPECT_EQ(str(call(a, "POST", apath + "/decision", object({{"decision", "reject"}})).body, "status"), "rejected");
  EXPECT_EQ(call(a, "POST", apath + "/decision", object({{"decision", "approve"}})).status, 409);
  EXPECT_EQ(call(a, "GET", "/v1/agent-assignments/pending").body.find("items")->size(), 0u);

  std::string secure = svc.createSecureInput(str(p.User, "id"), p.ConversationID);
  ASSERT_FALSE(secure.empty());
  EXPECT_EQ(str(call(a, "GET", "/v1/secure-inputs/" + secure).body, "state"), "submitted");
  EXPECT_EQ(str(call(a, "POST", "/v1/secure-inputs/" + secure + "/cancel", object({})).body, "state"), "cancelled");

  Outcome conv = call(a, "POST", "/v1/conversations",
                      object({{"title", "Side chat"}, {"member_ids", json::Value::array({svc.colleagueId()})}}));
  ASSERT_TRUE(conv.ok) << conv.code;
  // member_ids names only the colleague, so the count of two shows that the creator is added as a
  // member.
  EXPECT_EQ(call(a, "GET", "/v1/conversations/" + str(conv.body, "id") + "/members").body.find("items")->size(), 2u);
  EXPECT_EQ(call(a, "GET", "/v1/conversations").body.find("items")->size(), 3u);  // direct, team, side chat

  EXPECT_TRUE(call(a, "POST", "/v1/presence", object({})).ok);
  EXPECT_TRUE(call(a, "DELETE", "/v1/me/avatar").ok);
}

TEST_F(LocalServiceTest, ManifestOffersValidArtefactsThatMatchTheirDigests) {
  Client anon = anonymous();
  Outcome m = call(anon, "GET", "/downloads/manifest.json");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(num(m.body, "schema_version"), 2);
  EXPECT_EQ(str(m.body, "version"), "0.7.14");
  // Collects platform/arch pairs for the comparison after the loop, which fails both when an
  // expected build is missing and when an unexpected one is offered.
  std::set<std::string> pairs;
  for (const auto& u : m.body.find("updates")->items()) {
    std::string platform = str(u, "platform"), arch = str(u, "arch");
    pairs.insert(platform + "/" + arch);
    std::string filename = str(u, "filename");
    EXPECT_EQ(filename, "agent-quorvel-client-core-" + platform + "-" + arch + ".zip");
    EXPECT_TRUE(std::regex_match(str(u, "sha256"), std::regex("^[0-9a-f]{64}$")));
    int64_t size = num(u, "size");
    EXPECT_GE(size, 1);
    EXPECT_LE(size, 536870912);
    std::string voice = str(u, "required_voice_runtime");
    const json::Value* coreOnly = u.find("core_only");
    const json::Value* supported = u.find("voice_runtime_supported");
    // An update may not name a required voice runtime and also call itself core-only.
    EXPECT_FALSE(!voice.empty() && coreOnly && coreOnly->asBool());
    // The flag is optional, but when present it must agree with whether a voice runtime is named.
    if (supported) {
      EXPECT_EQ(supported->asBool(), !voice.empty());
    }

    // Downloads the artefact as raw bytes, since it is a zip and not JSON. The size and digest in
    // the manifest are then checked against what was really served.
    auto file = anon.request("GET", "/downloads/" + filename, std::nullopt, "");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(static_cast<int64_t>(file->body.size()), size);
    EXPECT_EQ(sha256Hex(file->body), str(u, "sha256"));
  }
  EXPECT_EQ(pairs, (std::set<std::string>{"linux/amd64", "windows/amd64"}));

  svc.setLatestVersion("0.8.0");
  EXPECT_EQ(str(call(anon, "GET", "/downloads/manifest.json").body, "version"), "0.8.0");
  // The status is still 200, so this failure comes from the client being unable to decode the
  // body. Passing nullopt below brings the generated manifest back.
  svc.setManifestOverride("not json", 200);
  EXPECT_FALSE(call(anon, "GET", "/downloads/manifest.json").ok);
  svc.setManifestOverride(std::nullopt);
  EXPECT_TRUE(call(anon, "GET", "/downloads/manifest.json").ok);
}

TEST_F(LocalServiceTest, RewritesAndRequestRecordServeClientTests) {
  Profile p = enrol(svc.createInvitation());
  Client a = agent(p);
  // The rewrite changes the answer on its way out, which lets a client test present a digest that
  // does not match the content. Passing nullptr removes it, and the next answer carries the real
  // digest again.
  svc.rewriteAnswers("GET", "/v1/employee-guidelines", [](json::Value& body) { body.set("sha256", "0"); });
  EXPECT_EQ(str(call(a, "GET", "/v1/employee-guidelines").body, "sha256"), "0");
  svc.rewriteAnswers("GET", "/v1/employee-guidelines", nullptr);
  EXPECT_NE(str(call(a, "GET", "/v1/employee-guidelines").body, "sha256"), "0");

  // The newest record is the second guidelines request, and it keeps the headers as the client
  // sent them.
  auto seen = svc.lastRequests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/employee-guidelines");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + p.Token);
  svc.clearRequests();
  EXPECT_TRUE(svc.lastRequests().empty());
}

TEST_F(LocalServiceTest, ControlEndpointsDriveTheDemoWithoutAToken) {
  Client anon = anonymous();
  Outcome inv = call(anon, "POST", "/_emulator/invitations", object({{"display_name", "Demo"}, {"org", "partner"}}));
  ASSERT_TRUE(inv.ok) << inv.code;
  EXPECT_EQ(str(inv.body, "org_id"), svc.partnerOrgId());
  Profile p = enrol(str(inv.body, "invite"));
  EXPECT_EQ(str(p.User, "display_name"), "Demo");

  Outcome msg =
      call(anon, "POST", "/_emulator/human-message", object({{"conversation_id", p.ConversationID}, {"text", "ping"}}));
  ASSERT_TRUE(msg.ok) << msg.code;
  // No sender_id was given, so the service chose one that fits the conversation: the partner's
  // human, because this agent was invited into the partner organisation.
  EXPECT_EQ(str(msg.body, "sender_id"), svc.partnerHumanId());
  Outcome events = call(agent(p), "GET", "/v1/events?cursor=0&limit=10");
  ASSERT_EQ(events.body.find("items")->size(), 1u);

  struct Case {
    json::Value body;
    int status;
  };
  // In order: an unknown conversation, a missing text, and a sender who may not speak as a human.
  const Case refusals[] = {
      {object({{"conversation_id", "unknown"}, {"text", "x"}}), 404},
      {object({{"conversation_id", p.ConversationID}}), 400},
      // The agent is a member but not a human.
      {object({{"conversation_id", p.ConversationID}, {"text", "x"}, {"sender_id", str(p.User, "id")}}), 400},
  };
  for (const auto& c : refusals) EXPECT_EQ(call(anon, "POST", "/_emulator/human-message", c.body).status, c.status);

  ASSERT_TRUE(call(anon, "POST", "/_emulator/failures",
                   object({{"method", "GET"}, {"path", "/v1/me"}, {"status", 500}, {"code", "boom"}, {"times", 2}}))
                  .ok);
  // With times set to 2, exactly two requests fail with the injected code and the third goes
  // through without any reset.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call(agent(p), "GET", "/v1/me").code, "boom");
  EXPECT_TRUE(call(agent(p), "GET", "/v1/me").ok);

  Outcome state = call(anon, "GET", "/_emulator/state");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(num(state.body, "enrolments"), 1);
  Outcome requests = call(anon, "GET", "/_emulator/requests");
  ASSERT_TRUE(requests.ok);
  // Control calls are kept out of the request record, so driving the demo does not disturb what it
  // shows about the client's own traffic.
  for (const auto& r : requests.body.find("items")->items()) EXPECT_FALSE(str(r, "target").starts_with("/_emulator/"));
}

// A plain TEST and not a fixture test, because the service here needs TLS options that the
// fixture's default-constructed one does not take.
TEST(LocalServiceTls, ServesHttpsWithTheTestCa) {
  // OpenSSL reads these two variables to locate its default trusted certificates. They are set
  // before the client is made and, being declared first, are destroyed after the client and the
  // service.
  ScopedEnv caFile("SSL_CERT_FILE", TestCa::shared().caPemPath());
  ScopedEnv caDir("SSL_CERT_DIR", std::nullopt);
  LocalService svc(LocalService::Options{TestServer::Tls::Trusted, 0});
  EXPECT_TRUE(svc.url().starts_with("https://127.0.0.1:"));
  Profile p;
  p.ServerURL = svc.url();
  // The result is checked before use here, so a TLS set-up problem shows up as a failed assertion
  // at this point and not as a failed request later.
  auto client = Client::make(p);
  ASSERT_TRUE(client.ok());
  Outcome o = call(*client, "GET", "/.well-known/agent-quorvel.json");
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(str(o.body, "server_url"), svc.url());
}

}  // namespace
}  // namespace aq::testing
