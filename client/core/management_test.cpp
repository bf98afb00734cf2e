/*
 * Checks the management operations from the outside, by calling perform with JSON arguments and
 * then reading back what a TestServer received. The fixture builds a client with a known token,
 * and the larger tests walk tables of cases that state either the exact request expected or the
 * exact refusal. Two plain tests at the end cover the payload text and the identifier check
 * without a server.
 */
#include "client/core/management.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/core/operations.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::parsed;
using aq::testing::Reply;
using aq::testing::TestServer;

// The test without a token spells this same text out in its payload. Change both together, or that
// test no longer shows that the text passes only because the profile has no token.
constexpr const char* kToken = "agent-token-77c1e0";
constexpr const char* kAnswer = R"({"items":[{"id":"x1","nested":{"b":1,"a":2}}]})";

// The operation table's management entries against a service that answers
// every route it is given with kAnswer.
class ManagementTest : public ::testing::Test {
 protected:
  void SetUp() override { client_.emplace(clientWithToken(kToken)); }

  Client clientWithToken(const std::string& token) const {
    Profile p;
    p.ServerURL = server_.url();
    p.Token = token;
    p.DeviceID = "device-1";
    p.InstanceID = "instance-1";
    // An ASSERT macro returns without a value, so it cannot be used in a function that returns a
    // Client; EXPECT records the failure and goes on.
    auto c = Client::make(p);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  Result<json::Value> run(const std::string& entry, const std::string& args) {
    // The directory need not exist, because performManagement hands it on only for employee_create
    // through the write entry, which no case here completes.
    return perform(*client_, "/nonexistent/profile", entry, parsed(args));
  }

  // Declared before client_, so it is destroyed after it and the client does not outlive the
  // server it points to.
  TestServer server_;
  std::optional<Client> client_;
};

TEST_F(ManagementTest, EachOperationIsOneRequest) {
  struct Case {
    std::string entry;
    std::string args;
    std::string method;
    std::string path;    // as routed, escaped
    std::string target;  // path and query as sent
    std::string body;    // exact bytes; empty: no body
  };
  const std::string r = "management_read";
  const std::string w = "management_write";
  const std::string p = "/v1/management/";
  // Every operation of the table except employee_create has a case. In the grants case "before" is
  // empty and org_id is a number, so both are dropped and "?after=g+1&scope=tasks.assign" remains.
  // A space becomes "+" in a query but "%20" in a path, as grant_revoke shows with "g 1". The
  // payload given to orders and to grant_revoke must not appear in the request.
  const std::vector<Case> cases = {
      {r, R"({"operation":"organizations"})", "GET", p + "organizations", p + "organizations", ""},
      // Path identifiers are repeated in the query; keys are sorted there.
      {r, R"({"operation":"members","org_id":"o1"})", "GET", p + "organizations/o1/members",
       p + "organizations/o1/members?org_id=o1", ""},
      {r, R"({"operation":"grants","scope":"tasks.assign","after":"g 1","before":"","org_id":7})",
       "GET", p + "grants", p + "grants?after=g+1&scope=tasks.assign", ""},
      // Query values pass no identifier check: they cannot leave the query.
      {r, R"({"operation":"hosts","host_id":"a/b","id":"?#"})", "GET", p + "hosts",
       p + "hosts?host_id=a%2Fb&id=%3F%23", ""},
      {r, R"({"operation":"assignments","before":"z","user_id":"u","new_profile":"n"})", "GET",
       p + "assignments", p + "assignments?before=z", ""},
      {r, R"({"operation":"audit","org_id":"o","host_id":"h","id":"i","after":"a","before":"b","scope":"s"})",
       "GET", p + "audit", p + "audit?after=a&before=b&host_id=h&id=i&org_id=o&scope=s", ""},
      {r, R"({"operation":"orders","payload":{"ignored":true}})", "GET", p + "orders", p + "orders", ""},
      {r, R"({"operation":"reports","id":"a.b%"})", "GET", p + "orders/a.b%25/reports",
       p + "orders/a.b%25/reports?id=a.b%25", ""},
      {w, R"({"operation":"grant_create","payload":{"scope":"tasks.assign","org_id":"o1","request_id":"r1"}})",
       "POST", p + "grants", p + "grants", R"({"org_id":"o1","request_id":"r1","scope":"tasks.assign"})"},
      {w, R"({"operation":"grant_revoke","id":"g 1","payload":{"x":1}})", "DELETE", p + "grants/g%201",
       p + "grants/g%201", ""},
      {w, R"({"operation":"host_set","host_id":"h1","payload":{"z":{"y":1,"x":[{"b":0,"a":1}]},"a":null}})",
       "PUT", p + "hosts/h1", p + "hosts/h1", R"({"a":null,"z":{"x":[{"a":1,"b":0}],"y":1}})"},
      {w, R"({"operation":"host_bind","host_id":"h:1","user_id":"u@2","payload":{}})", "PUT",
       p + "hosts/h:1/members/u@2", p + "hosts/h:1/members/u@2", "{}"},
      {w, R"({"operation":"employee_destroy","org_id":"o1","user_id":"u2"})", "DELETE",
       p + "organizations/o1/members/u2", p + "organizations/o1/members/u2", ""},
      {w, R"({"operation":"assignment_revoke","id":"a1","after":"x"})", "DELETE", p + "assignments/a1",
       p + "assignments/a1", ""},
      {w, R"({"operation":"order_create","payload":{"title":"<ship & track>","org_id":"o1"}})", "POST",
       p + "orders", p + "orders", R"({"org_id":"o1","title":"\u003cship \u0026 track\u003e"})"},
      {w, R"({"operation":"order_update","id":"o 9","payload":{"status":"done","n":2.50}})", "PATCH",
       p + "orders/o%209", p + "orders/o%209", R"({"n":2.50,"status":"done"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.args);
    // Cleared for each case, so that the count of one below concerns this case alone.
    server_.clearRequests();
    server_.on(c.method, c.path, [](const auto&) { return Reply::json(200, kAnswer); });
    auto res = run(c.entry, c.args);
    ASSERT_TRUE(res.ok()) << res.error().message();
    if (c.method == "DELETE") {
      // Whatever the service answers, a deletion reports only that it happened.
      EXPECT_EQ(json::write(*res), R"({"ok":true})");
    } else {
      // Compared as parsed values, so the spacing or key order of the answer's text plays no part.
      EXPECT_EQ(*res, parsed(kAnswer));
    }
    auto reqs = server_.requests();
    // Fatal on purpose: the lines below index the first request, which must exist.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  }
}

TEST_F(ManagementTest, RefusalsSendNothing) {
  struct Case {
    std::string entry;
    std::string args;
    std::string message;
  };
  const std::string r = "management_read";
  const std::string w = "management_write";
  const std::string bad = "invalid management identifier";
  const std::string mismatch = "management read/write operation mismatch";
  const std::string structured = "management writes require a structured payload";
  const std::string credential = "management payload contains the profile credential";
  // The cases also fix which error wins when a call has several faults. employee_destroy with
  // org_id ".." and an empty user_id reports the bad identifier, because placeholders are handled
  // from left to right; with org_id "o" the missing user_id is reported. A payload that is a
  // string of JSON is refused, not parsed. The token is found inside a longer string and inside a
  // nested array, because the search runs over the whole written payload.
  const std::vector<Case> cases = {
      {r, "null", "operation is required"},
      {r, "{}", "operation is required"},
      {w, R"({"operation":""})", "operation is required"},
      {w, R"({"operation":7})", "operation is required"},
      {r, R"({"operation":"Hosts"})", "unknown management operation"},
      {r, R"({"operation":"hosts "})", "unknown management operation"},
      {w, R"({"operation":"employee_create "})", "unknown management operation"},
      // Identifiers are read before read and write are compared.
      {r, R"({"operation":"host_set"})", "host_id is required"},
      {r, R"({"operation":"host_set","host_id":"h1"})", mismatch},
      {r, R"({"operation":"employee_create"})", "org_id is required"},
      {r, R"({"operation":"employee_create","org_id":"o1","new_profile":"n","payload":{}})", mismatch},
      {w, R"({"operation":"organizations"})", mismatch},
      {w, R"({"operation":"reports","id":"x"})", mismatch},
      {w, R"({"operation":"host_bind","host_id":"h"})", "user_id is required"},
      {w, R"({"operation":"host_bind","user_id":"u"})", "host_id is required"},
      {w, R"({"operation":"employee_destroy","org_id":"..","user_id":""})", bad},
      {w, R"({"operation":"employee_destroy","org_id":"o","user_id":""})", "user_id is required"},
      {r, R"({"operation":"members","org_id":"."})", bad},
      {r, R"({"operation":"members","org_id":".."})", bad},
      {r, R"({"operation":"members","org_id":"a/b"})", bad},
      {r, R"({"operation":"members","org_id":"a\\b"})", bad},
      {r, R"({"operation":"members","org_id":"a?b"})", bad},
      {r, R"({"operation":"members","org_id":"#"})", bad},
      {r, R"({"operation":"members","org_id":"a\u0000b"})", bad},
      {w, R"({"operation":"grant_revoke","id":"../grants"})", bad},
      {w, R"({"operation":"host_bind","host_id":"h","user_id":"u/.."})", bad},
      {w, R"({"operation":"order_create"})", structured},
      {w, R"({"operation":"order_create","payload":"{\"title\":\"x\"}"})", structured},
      {w, R"({"operation":"order_create","payload":["x"]})", structured},
      {w, R"({"operation":"host_set","host_id":"h","payload":null})", structured},
      {w, R"({"operation":"grant_create","payload":{"note":"x)" + std::string(kToken) + R"(y"}})", credential},
      {w, R"({"operation":"order_update","id":"o","payload":{"a":[{"b":")" + std::string(kToken) + R"("}]}})",
       credential},
  };
  server_.on("GET", "/v1/management/organizations/o1/members", [](const auto&) { return Reply::json(200, "{}"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.args);
    auto res = run(c.entry, c.args);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.message);
  }
  // Nothing clears the list during the loop, so this one check covers every case above.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ManagementTest, ProfileWithoutTokenSkipsTheCredentialCheck) {
  // Replaces the client from SetUp; the server stays the same.
  client_.emplace(clientWithToken(""));
  server_.on("POST", "/v1/management/orders", [](const auto&) { return Reply::json(201, R"({"id":"o1"})"); });
  auto res = run("management_write", R"({"operation":"order_create","payload":{"note":"agent-token-77c1e0"}})");
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(server_.requests().size(), 1u);
  // The text that is refused when it equals the profile's token goes out untouched here. The 201
  // above also shows that success is not limited to status 200.
  EXPECT_EQ(server_.requests()[0].body, R"({"note":"agent-token-77c1e0"})");
}

TEST_F(ManagementTest, ServiceFailuresPassThroughUnchanged) {
  server_.on("GET", "/v1/management/organizations",
             [](const auto&) { return Reply::json(403, R"({"error":{"code":"forbidden"}})"); });
  server_.on("DELETE", "/v1/management/grants/g1",
             [](const auto&) { return Reply::json(404, R"({"error":{"code":"grant_not_found"}})"); });
  struct Case {
    std::string entry, args;
    int status;
    std::string code;
  };
  // One case for a read, which wants the answer, and one for a deletion, which discards it: the
  // service's status and code must survive in both.
  const std::vector<Case> cases = {
      {"management_read", R"({"operation":"organizations"})", 403, "forbidden"},
      {"management_write", R"({"operation":"grant_revoke","id":"g1"})", 404, "grant_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto res = run(c.entry, c.args);
    ASSERT_FALSE(res.ok());
    const Error* api = res.error().find(Error::Kind::Api);
    // Fatal, because the pointer is dereferenced right after.
    ASSERT_NE(api, nullptr) << res.error().message();
    EXPECT_EQ(api->apiStatus(), c.status);
    EXPECT_EQ(api->apiCode(), c.code);
  }
  // Comes last because the server is not started again. With no HTTP answer there is no status to
  // compare, so the transport failure is recognised by its identity.
  server_.stop();
  auto down = run("management_read", R"({"operation":"audit"})");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().is(kErrServiceRequestFailed));
}

TEST(ManagementPayloadTest, TextIsCanonicalWhateverTheObjectKind) {
  // A record keeps insertion order when written; the payload text must not.
  json::Value record = json::Value::record();
  // The keys are out of order at two levels, "b" before "a" in the record and "y" before "x" in
  // the map within the array, so a conversion that stopped at the top level or skipped arrays
  // would fail.
  record.set("b", json::Value::array({parsed(R"({"y":1,"x":2})")}));
  record.set("a", "<&>");
  EXPECT_EQ(managementPayloadText(record), R"({"a":"\u003c\u0026\u003e","b":[{"x":2,"y":1}]})");
  EXPECT_EQ(managementPayloadText(parsed(R"({"b":[{"y":1,"x":2}],"a":"<&>"})")), managementPayloadText(record));
  // A repeated key counts once, with its last value.
  EXPECT_EQ(managementPayloadText(parsed(R"({"k":1,"k":2})")), R"({"k":2})");
}

TEST(ManagementIdentifierTest, OnlyIdentifiersThatStayOneSegmentPass) {
  // "..." and ".a" pass because only the exact names "." and ".." are special as segments. "a%2Fb"
  // passes because its percent sign is itself escaped later, giving "a%252Fb", which does not
  // decode to a slash in one step.
  for (std::string ok : {"a.b", "...", ".a", "a%2Fb", "a b", "u@h:1", "ünï"}) {
    EXPECT_TRUE(safePathIdentifier(ok)) << ok;
  }
  // The vector type is spelled out because a braced list mixing literals with a std::string has no
  // deducible type. The length 3 keeps the NUL and the "b" after it; without it the string would
  // be just "a", which is a valid identifier.
  for (std::string bad : std::vector<std::string>{".", "..", "/", "a/b", "a\\b", "a?", "#a", std::string("a\0b", 3)}) {
    EXPECT_FALSE(safePathIdentifier(bad)) << bad;
  }
}

}  // namespace
}  // namespace aq
