#include "client/core/assignment_join.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/base/crypto.h"
#include "client/core/management.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::memberAt;
using aq::testing::parsed;
using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::ScopedEnv;
using aq::testing::TempDir;
using aq::testing::TestServer;

constexpr const char* kOriginalToken = "tok-original-3b1f";
constexpr const char* kSeatToken = "tok-seat-90d2";
constexpr const char* kEmployeeToken = "tok-employee-51aa";
constexpr const char* kJoinPath = "/v1/agent-assignments/asg%201/join";
constexpr const char* kCreatePath = "/v1/management/organizations/org-2/members";

std::string member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.isObject() ? obj.find(key) : nullptr;
  return v != nullptr && v->isString() ? v->asString() : std::string("<absent>");
}

std::vector<std::string> keysOf(const json::Value& obj) {
  std::vector<std::string> keys;
  for (const auto& m : obj.members()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A service with three identities by token (the original employee, its seat
// once joined, the employee once created), one assignment "asg 1" and
// employee creation in org-2. Answers can be scripted per test; the
// destination's files as they stood while a request was out are recorded.
class EnrolElsewhereTest : public ::testing::Test {
 protected:
  EnrolElsewhereTest() {
    identities_[kOriginalToken] = identity(
        R"({"id":"emp-1","kind":"agent","org_id":"home-1","display_name":"Ada"})", R"({"id":"home-1","name":"Home"})");
    identities_[kSeatToken] = identity(seatUser(), R"({"id":"cust-1","name":"Customer"})");
    identities_[kEmployeeToken] =
        identity(R"({"id":"new-1","kind":"agent","org_id":"org-2","display_name":"Bo"})", R"({"id":"org-2","name":"Two"})");
    server_.on("GET", "/v1/me", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> hold(mu_);
      std::string auth = r.header("Authorization").value_or("");
      for (const auto& [token, me] : identities_) {
        if (auth == std::string("Bearer ") + token) return Reply::json(200, json::write(me));
      }
      return Reply::json(401, R"({"error":{"code":"unauthorized"}})");
    });
    server_.on("POST", kJoinPath, [this](const ReceivedRequest& r) { return answer(r, joinAnswer_); });
    server_.on("POST", kCreatePath, [this](const ReceivedRequest& r) { return answer(r, createAnswer_); });
    joinAnswer_ = [this](const json::Value& sent) { return Reply::json(200, json::write(seatFor(sent))); };
    createAnswer_ = [](const json::Value&) { return Reply::json(201, json::write(createdEmployee())); };

    Profile p;
    p.ServerURL = server_.url();
    p.Token = kOriginalToken;
    p.DeviceID = "device-original";
    p.InstanceID = "instance-original";
    auto c = Client::make(p);
    EXPECT_TRUE(c.ok());
    client_.emplace(std::move(c).value());
  }

  static json::Value identity(const std::string& user, const std::string& org) {
    json::Value me = json::Value::object();
    me.set("user", parsed(user));
    me.set("org", parsed(org));
    return me;
  }
  static std::string seatUser() {
    return R"({"id":"seat-1","kind":"agent","org_id":"cust-1","source_agent_id":"emp-1","home_org_id":"home-1"})";
  }
  json::Value seatFor(const json::Value& sent) const {
    json::Value a = json::Value::object();
    a.set("agent_token", kSeatToken);
    a.set("device_id", *sent.find("device_id"));
    a.set("instance_id", *sent.find("instance_id"));
    a.set("server_url", server_.url());
    a.set("user", parsed(seatUser()));
    a.set("org", parsed(R"({"id":"cust-1","name":"Customer"})"));
    a.set("conversation_id", "conv-seat");
    return a;
  }
  static json::Value createdEmployee() {
    json::Value a = json::Value::object();
    a.set("agent_token", kEmployeeToken);
    a.set("user", parsed(R"({"id":"new-1","kind":"agent","org_id":"org-2"})"));
    return a;
  }

  Reply answer(const ReceivedRequest& r, const std::function<Reply(const json::Value&)>& script) {
    std::lock_guard<std::mutex> hold(mu_);
    for (const char* name : {"profile.json", "management-creation.json"}) {
      auto onDisk = platform::readFile(dir("seat") + "/" + name);
      if (!onDisk.ok()) onDisk = platform::readFile(dir("emp") + "/" + name);
      duringRequest_[name] = onDisk.ok() ? *onDisk : std::string();
    }
    return script(parsed(r.body));
  }

  void scriptJoin(std::function<Reply(const json::Value&)> f) {
    std::lock_guard<std::mutex> hold(mu_);
    joinAnswer_ = std::move(f);
  }
  void scriptCreate(std::function<Reply(const json::Value&)> f) {
    std::lock_guard<std::mutex> hold(mu_);
    createAnswer_ = std::move(f);
  }
  void setIdentity(const std::string& token, const std::string& user, const std::string& org) {
    std::lock_guard<std::mutex> hold(mu_);
    identities_[token] = identity(user, org);
  }

  std::string dir(const std::string& name) const { return home_.sub("profiles/" + name); }
  std::string file(const std::string& name, const char* entry = "profile.json") const {
    auto t = platform::readFile(dir(name) + "/" + entry);
    return t.ok() ? *t : std::string("<missing>");
  }
  std::vector<ReceivedRequest> requestsTo(const std::string& path) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }

  Result<json::Value> join(const std::string& args) { return perform(*client_, currentDir_, "assignment_join", parsed(args)); }
  Result<json::Value> join() { return join(R"({"assignment_id":"asg 1","new_profile":"seat"})"); }
  Result<json::Value> create(const std::string& payload, const std::string& newProfile = "emp",
                             const std::string& org = "org-2") {
    json::Value args = json::Value::object();
    args.set("operation", "employee_create");
    args.set("new_profile", newProfile);
    args.set("org_id", org);
    args.set("payload", parsed(payload));
    return perform(*client_, currentDir_, "management_write", args);
  }
  static constexpr const char* kPayload = R"({"request_id":"req-1","kind":"agent","display_name":"Bo","title":"Clerk"})";

  TempDir home_;
  ScopedEnv env_{"AGENT_QUORVEL_HOME", home_.path()};
  std::string currentDir_ = home_.sub("profiles/main");
  TestServer server_;
  std::optional<Client> client_;
  std::mutex mu_;
  std::map<std::string, json::Value> identities_;
  std::function<Reply(const json::Value&)> joinAnswer_;
  std::function<Reply(const json::Value&)> createAnswer_;
  std::map<std::string, std::string> duringRequest_;
};

// ---- assignment join -----------------------------------------------------------

TEST_F(EnrolElsewhereTest, JoinSavesItsCheckpointFirstAndEndsWithTheSeat) {
  auto r = join();
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto sent = requestsTo(kJoinPath);
  ASSERT_EQ(sent.size(), 1u);
  // The original's client carries the request.
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kOriginalToken);
  json::Value body = parsed(sent[0].body);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"device_id", "enrollment_id", "instance_id", "machine_name"}));
  EXPECT_EQ(member(body, "enrollment_id").size(), 43u);
  EXPECT_TRUE(member(body, "device_id").starts_with("device-"));
  EXPECT_TRUE(member(body, "instance_id").starts_with("instance-"));

  // While the request was out, the checkpoint held those identifiers and no token.
  json::Value checkpoint = parsed(duringRequest_["profile.json"]);
  EXPECT_EQ(checkpoint.find("agent_token"), nullptr);
  for (const char* key : {"enrollment_id", "device_id", "instance_id", "machine_name"}) {
    EXPECT_EQ(member(checkpoint, key), member(body, key)) << key;
  }
  EXPECT_EQ(member(checkpoint, "server_url"), server_.url());
  EXPECT_EQ(member(checkpoint, "assignment_id"), "asg 1");
  EXPECT_EQ(member(checkpoint, "source_user_id"), "emp-1");
  EXPECT_EQ(member(checkpoint, "source_org_id"), "home-1");
  EXPECT_TRUE(checkpoint.find("self_test_required")->asBool());

  // The finished seat: its own token, no enrolment identifier, provenance kept.
  json::Value seat = parsed(file("seat"));
  EXPECT_EQ(member(seat, "agent_token"), kSeatToken);
  EXPECT_EQ(seat.find("enrollment_id"), nullptr);
  for (const char* key : {"assignment_id", "source_user_id", "source_org_id", "device_id", "instance_id"}) {
    EXPECT_EQ(member(seat, key), member(checkpoint, key)) << key;
  }
  EXPECT_EQ(member(seat, "conversation_id"), "conv-seat");
  EXPECT_EQ(member(*seat.find("user"), "id"), "seat-1");
  EXPECT_EQ(platform::linkType(dir("seat")).value(), platform::FileType::Directory);
#ifndef _WIN32  // Windows keeps access lists, not mode bits
  EXPECT_EQ(aq::testing::modeOf(dir("seat")), 0700u);
#endif
  // The original's profile is never touched.
  EXPECT_FALSE(platform::isRealDirectory(currentDir_));

  const json::Value& out = *r;
  EXPECT_EQ(keysOf(out), (std::vector<std::string>{"conversation_id", "enrolled", "host_note", "identity_context", "mcp",
                                                   "org", "profile", "self_test_required", "user"}));
  EXPECT_TRUE(out.find("enrolled")->asBool());
  EXPECT_EQ(member(out, "profile"), "seat");
  EXPECT_EQ(member(out, "conversation_id"), "conv-seat");
  EXPECT_TRUE(out.find("self_test_required")->asBool());
  EXPECT_EQ(member(out, "host_note").size(), 219u);
  EXPECT_EQ(member(*out.find("identity_context"), "current_org_id"), "cust-1");
  EXPECT_EQ(member(*out.find("identity_context"), "source_agent_id"), "emp-1");
  EXPECT_EQ(json::write(*out.find("mcp")->find("args")), R"(["mcp","--profile","seat"])");
  EXPECT_EQ(json::write(out).find(kSeatToken), std::string::npos);
}

TEST_F(EnrolElsewhereTest, JoinRefusesBadArgumentsBeforeAnyRequest) {
  struct Case {
    std::string args, message;
  };
  const std::string same = "assignment requires a separate new profile; the original cannot be overwritten";
  const std::vector<Case> cases = {
      {"null", "assignment_id is required"},
      {R"({"new_profile":"seat"})", "assignment_id is required"},
      {R"({"assignment_id":"a1","new_profile":""})", "new_profile is required"},
      {R"({"assignment_id":"a1","new_profile":"main"})", same},
      {R"({"assignment_id":"a1","new_profile":"MAIN"})", same},
      {R"({"assignment_id":"a1","new_profile":"-seat"})", "profile must match [A-Za-z0-9][A-Za-z0-9_-]{0,31}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = join(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(platform::isRealDirectory(home_.sub("profiles")));
}

TEST_F(EnrolElsewhereTest, JoinIsOnlyForTheOriginalEmployee) {
  const std::string refusal = "only the original employee profile can claim an assignment";
  struct Case {
    std::string user, org;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {R"({"id":"emp-1","kind":"agent","org_id":"home-1","source_agent_id":"emp-0"})", "{}", false},
      {R"({"id":"emp-1","kind":"human","org_id":"home-1"})", "{}", false},
      {R"({"kind":"agent","org_id":"home-1"})", "{}", false},
      {R"({"id":"emp-1","kind":"agent"})", R"({"name":"no id"})", false},
      {R"({"id":7,"kind":"agent","org_id":"home-1"})", "{}", false},
      // The organisation may come from the org record, and a provenance that
      // is empty or not a string names no source.
      {R"({"id":"emp-1","kind":"agent","source_agent_id":""})", R"({"id":"home-1"})", true},
      {R"({"id":"emp-1","kind":"agent","org_id":"home-1","source_agent_id":5})", "{}", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.org);
    setIdentity(kOriginalToken, c.user, c.org);
    server_.clearRequests();
    const std::string probe = "probe" + std::to_string(++n);
    auto r = join(R"({"assignment_id":"asg 1","new_profile":")" + probe + R"("})");
    if (c.allowed) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(requestsTo(kJoinPath).size(), 1u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), refusal);
    EXPECT_EQ(server_.requests().size(), 1u);  // the identity refresh alone
    EXPECT_FALSE(platform::isRealDirectory(dir(probe)));
  }
}

TEST_F(EnrolElsewhereTest, FailedJoinIsRetriedWithTheSameIdentifiers) {
  scriptJoin([](const json::Value&) { return Reply::json(503, R"({"error":{"code":"unavailable"}})"); });
  auto failed = join();
  ASSERT_FALSE(failed.ok());
  const Error* api = failed.error().find(Error::Kind::Api);
  ASSERT_NE(api, nullptr) << failed.error().message();
  EXPECT_EQ(api->apiCode(), "unavailable");
  const std::string checkpoint = file("seat");
  EXPECT_EQ(parsed(checkpoint).find("agent_token"), nullptr);

  scriptJoin([this](const json::Value& sent) { return Reply::json(200, json::write(seatFor(sent))); });
  auto r = join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto sent = requestsTo(kJoinPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(duringRequest_["profile.json"], checkpoint);
}

TEST_F(EnrolElsewhereTest, JoinAnswersAreCheckedBeforeTheTokenIsStored) {
  const std::string invalid = "invalid assignment response; original retry state preserved";
  const std::string otherServer = "assignment returned a different canonical server; retry state preserved";
  struct Case {
    std::string what;
    std::function<void(json::Value&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no token", [](json::Value& a) { a.set("agent_token", ""); }, invalid},
      {"other device", [](json::Value& a) { a.set("device_id", "device-else"); }, invalid},
      {"other instance", [](json::Value& a) { a.set("instance_id", "instance-else"); }, invalid},
      {"seat of someone else", [](json::Value& a) { memberAt(a, {"user"}).set("source_agent_id", "emp-9"); }, invalid},
      {"other home", [](json::Value& a) { memberAt(a, {"user"}).set("home_org_id", "home-9"); }, invalid},
      {"own organisation",
       [](json::Value& a) {
         memberAt(a, {"org"}).set("id", "home-1");
         memberAt(a, {"user"}).set("org_id", "home-1");
       },
       invalid},
      {"no organisation", [](json::Value& a) { a.set("org", json::Value::object()); }, invalid},
      {"user elsewhere", [](json::Value& a) { memberAt(a, {"user"}).set("org_id", "cust-9"); }, invalid},
      {"another host", [](json::Value& a) { a.set("server_url", "https://elsewhere.example"); }, otherServer},
      {"broken server", [](json::Value& a) { a.set("server_url", "ftp://x"); }, otherServer},
  };
  std::string checkpoint;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scriptJoin([this, &c](const json::Value& sent) {
      json::Value a = seatFor(sent);
      c.edit(a);
      return Reply::json(200, json::write(a));
    });
    auto r = join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // The checkpoint stays as it was, without the rejected token.
    if (checkpoint.empty()) checkpoint = file("seat");
    EXPECT_EQ(file("seat"), checkpoint);
    EXPECT_EQ(file("seat").find(kSeatToken), std::string::npos);
  }
  // A server URL that differs only by its trailing slash is the same server.
  scriptJoin([this](const json::Value& sent) {
    json::Value a = seatFor(sent);
    a.set("server_url", server_.url() + "/");
    return Reply::json(200, json::write(a));
  });
  auto r = join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto sent = requestsTo(kJoinPath);
  ASSERT_EQ(sent.size(), cases.size() + 1);
  for (const auto& s : sent) EXPECT_EQ(s.body, sent[0].body);
}

TEST_F(EnrolElsewhereTest, FinishedSeatIsOnlyVerifiedWithItsOwnToken) {
  auto first = join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string stored = file("seat");
  const json::Value seat = parsed(stored);
  server_.clearRequests();

  auto again = join();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(requestsTo(kJoinPath).empty());
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);  // the original's identity, then the seat's
  EXPECT_EQ(seen[1].header("Authorization"), std::string("Bearer ") + kSeatToken);
  EXPECT_EQ(seen[1].header("X-Device-ID"), member(seat, "device_id"));
  EXPECT_EQ(keysOf(*again), keysOf(*first));
  EXPECT_EQ(member(*again, "host_note"), member(*first, "host_note"));
  EXPECT_EQ(file("seat"), stored);

  // The refreshed identity is what the result shows.
  setIdentity(kSeatToken, R"({"id":"seat-1","kind":"agent","org_id":"cust-1","source_agent_id":"emp-1","home_org_id":"home-1","display_name":"Renamed"})",
              R"({"id":"cust-1"})");
  auto renamed = join();
  ASSERT_TRUE(renamed.ok()) << renamed.error().message();
  EXPECT_EQ(member(*renamed->find("user"), "display_name"), "Renamed");

  const std::vector<std::pair<std::string, std::string>> changed = {
      {R"({"id":"seat-2","source_agent_id":"emp-1","home_org_id":"home-1"})", R"({"id":"cust-1"})"},
      {R"({"id":"seat-1","source_agent_id":"emp-2","home_org_id":"home-1"})", R"({"id":"cust-1"})"},
      {R"({"id":"seat-1","source_agent_id":"emp-1","home_org_id":"home-2"})", R"({"id":"cust-1"})"},
      {R"({"id":"seat-1","source_agent_id":"emp-1","home_org_id":"home-1"})", R"({"id":"cust-2"})"},
  };
  for (const auto& [user, org] : changed) {
    SCOPED_TRACE(user + org);
    setIdentity(kSeatToken, user, org);
    auto r = join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "saved assignment no longer matches the authenticated customer seat");
    EXPECT_EQ(file("seat"), stored);
  }
  EXPECT_TRUE(requestsTo(kJoinPath).empty());
}

TEST_F(EnrolElsewhereTest, JoinDestinationStates) {
  const std::string taken = "destination profile already exists or is unreadable; choose a new profile";
  const std::string other = "destination profile already exists for another identity; choose a new profile";
  auto checkpointFor = [](const std::string& assignment, const std::string& server, const std::string& enrolment) {
    return R"({"server_url":")" + server + R"(","enrollment_id":")" + enrolment + R"(","assignment_id":")" + assignment +
           R"(","source_user_id":"emp-1","source_org_id":"home-1","device_id":"device-x","instance_id":"instance-x","machine_name":"m"})";
  };
  const std::string longID(43, 'e');
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // name -> content; "" name: only the directory
    std::string message;                                      // empty: the join goes ahead
  };
  const std::vector<Case> cases = {
      {"someone's notes", {{"notes.txt", "x"}}, taken},
      {"broken profile", {{"profile.json", "{not json"}}, taken},
      {"an inbox but no profile", {{"inbox", ""}}, taken},
      {"empty directory", {{"", ""}}, ""},
      {"lock and an unfinished write", {{".lock", ""}, {".write-12345", "{\"server_url\""}}, ""},
      {"other assignment", {{"profile.json", checkpointFor("asg 2", server_.url(), longID)}}, other},
      {"other server", {{"profile.json", checkpointFor("asg 1", "https://elsewhere.example", longID)}}, other},
      {"enrolled elsewhere", {{"profile.json", R"({"server_url":")" + server_.url() + R"(","agent_token":"t"})"}}, other},
      {"short enrolment id", {{"profile.json", checkpointFor("asg 1", server_.url(), "short")}},
       "invalid assignment recovery checkpoint; original state retained"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "dest" + std::to_string(++n);
    ASSERT_TRUE(ensurePrivateDir(dir(name)).ok());
    for (const auto& [entry, content] : c.files) {
      if (entry == "inbox") {
        ASSERT_TRUE(ensurePrivateDir(dir(name) + "/inbox").ok());
      } else if (!entry.empty()) {
        aq::testing::writeFileOrDie(dir(name) + "/" + entry, content);
      }
    }
    server_.clearRequests();
    const std::string args = R"({"assignment_id":"asg 1","new_profile":")" + name + R"("})";
    // Refusals are for good: the second call finds the same.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = join(args);
      if (c.message.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
    EXPECT_EQ(requestsTo(kJoinPath).size(), c.message.empty() ? 1u : 0u);
  }
}

// ---- managed-employee creation ------------------------------------------------

TEST_F(EnrolElsewhereTest, CreationCheckpointsThenStoresTheEmployee) {
  auto r = create(kPayload);
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto sent = requestsTo(kCreatePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kOriginalToken);
  json::Value checkpoint = parsed(duringRequest_["management-creation.json"]);
  EXPECT_EQ(keysOf(checkpoint), (std::vector<std::string>{"actor_id", "device_id", "digest", "enrollment_id",
                                                          "instance_id", "machine_name", "org_id", "request_id",
                                                          "server_url"}));
  EXPECT_EQ(member(checkpoint, "server_url"), server_.url());
  EXPECT_EQ(member(checkpoint, "actor_id"), "emp-1");
  EXPECT_EQ(member(checkpoint, "org_id"), "org-2");
  EXPECT_EQ(member(checkpoint, "request_id"), "req-1");
  EXPECT_EQ(member(checkpoint, "digest"), sha256Hex(managementPayloadText(parsed(kPayload))));
  EXPECT_EQ(member(checkpoint, "enrollment_id").size(), 43u);
  EXPECT_TRUE(member(checkpoint, "device_id").starts_with("device-"));
  EXPECT_TRUE(member(checkpoint, "instance_id").starts_with("instance-"));
  // No profile before the answer is in.
  EXPECT_EQ(duringRequest_["profile.json"], "");

  // The payload goes out as it was given, with the private enrolment identifier.
  EXPECT_EQ(sent[0].body, R"({"display_name":"Bo","enrollment_id":")" + member(checkpoint, "enrollment_id") +
                              R"(","kind":"agent","request_id":"req-1","title":"Clerk"})");

  json::Value profile = parsed(file("emp"));
  EXPECT_EQ(keysOf(profile), (std::vector<std::string>{"agent_token", "device_id", "instance_id", "machine_name", "org",
                                                       "self_test_required", "server_url", "user"}));
  EXPECT_EQ(member(profile, "agent_token"), kEmployeeToken);
  EXPECT_EQ(member(profile, "device_id"), member(checkpoint, "device_id"));
  EXPECT_EQ(member(profile, "instance_id"), member(checkpoint, "instance_id"));
  EXPECT_EQ(member(*profile.find("user"), "display_name"), "Bo");  // refreshed, not the answer's
  EXPECT_EQ(member(*profile.find("org"), "id"), "org-2");
  // The new identity was checked with the new token on the new device.
  auto me = requestsTo("/v1/me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(me[1].header("Authorization"), std::string("Bearer ") + kEmployeeToken);
  EXPECT_EQ(me[1].header("X-Device-ID"), member(checkpoint, "device_id"));
  EXPECT_EQ(file("emp", kManagementCreationFile), duringRequest_["management-creation.json"]);

  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"enrolled", "host_started", "org", "profile", "self_test_required",
                                                  "user"}));
  EXPECT_FALSE(r->find("host_started")->asBool());
  EXPECT_TRUE(r->find("self_test_required")->asBool());
  EXPECT_EQ(member(*r, "profile"), "emp");
  EXPECT_EQ(json::write(*r).find(kEmployeeToken), std::string::npos);
  EXPECT_TRUE(requireProfile(dir("emp")).ok());
}

TEST_F(EnrolElsewhereTest, CreationRefusesBadCallsBeforeAnyRequest) {
  const std::string badOrg = "invalid organization identifier";
  const std::string tokenInside = std::string(R"({"request_id":"r","kind":"agent","note":"see )") + kOriginalToken +
                                  R"(!"})";
  struct Case {
    std::string args, message;
  };
  auto withPayload = [](const std::string& payload, const std::string& org = "org-2") {
    return R"({"operation":"employee_create","new_profile":"emp","org_id":")" + org + R"(","payload":)" + payload + "}";
  };
  const std::string good = R"({"request_id":"r","kind":"agent"})";
  const std::vector<Case> cases = {
      {R"({"operation":"employee_create","org_id":"org-2","payload":{}})", "new_profile is required"},
      {R"({"operation":"employee_create","new_profile":"emp","payload":{}})", "org_id is required"},
      {withPayload(good, "."), badOrg},
      {withPayload(good, ".."), badOrg},
      {withPayload(good, "a/b"), badOrg},
      {withPayload(good, "a\\\\b"), badOrg},
      {withPayload(good, "a?b"), badOrg},
      {withPayload(good, "a#b"), badOrg},
      {withPayload(good, "a\\u0000b"), badOrg},
      {R"({"operation":"employee_create","new_profile":"emp","org_id":"org-2"})",
       "employee creation requires a structured payload"},
      {withPayload(R"("{\"kind\":\"agent\"}")"), "employee creation requires a structured payload"},
      {withPayload(R"({"request_id":"r","kind":"agent","enrollment_id":"mine"})"),
       "the client privately generates and saves employee enrollment entropy"},
      {withPayload(R"({"kind":"agent"})"), "request_id is required"},
      {withPayload(R"({"request_id":"r"})"), "managed profiles require kind=agent"},
      {withPayload(R"({"request_id":"r","kind":"Agent"})"), "managed profiles require kind=agent"},
      {withPayload(R"({"request_id":"r","kind":["agent"]})"), "managed profiles require kind=agent"},
      {withPayload(tokenInside), "management payload contains the profile credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = perform(*client_, currentDir_, "management_write", parsed(c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(platform::isRealDirectory(home_.sub("profiles")));
}

TEST_F(EnrolElsewhereTest, CreationNeedsAKnownCreatorAndAnotherProfile) {
  setIdentity(kOriginalToken, R"({"kind":"agent","org_id":"home-1"})", "{}");
  auto unknown = create(kPayload);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "employee creator identity unavailable");

  setIdentity(kOriginalToken, R"({"id":"emp-1","kind":"agent","org_id":"home-1"})", "{}");
  for (std::string name : {"main", "Main"}) {
    auto same = create(kPayload, name);
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().message(), "employee creation requires a separate profile");
  }
  // Only the identity refreshes went out, and nothing was made.
  EXPECT_EQ(requestsTo("/v1/me").size(), server_.requests().size());
  EXPECT_FALSE(platform::isRealDirectory(home_.sub("profiles")));
}

TEST_F(EnrolElsewhereTest, CreationDestinationStates) {
  const std::string taken = "destination profile already exists; choose a new profile";
  struct Case {
    std::string what;
    std::vector<std::string> entries;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a profile of its own", {"profile.json"}, false},
      {"some other file", {"notes"}, false},
      {"empty directory", {}, true},
      {"only the lock", {".lock"}, true},
      {"an unfinished write", {".lock", ".write-998877"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "emp" + std::to_string(++n);
    ASSERT_TRUE(ensurePrivateDir(dir(name)).ok());
    for (const auto& e : c.entries) aq::testing::writeFileOrDie(dir(name) + "/" + e, "{}");
    server_.clearRequests();
    std::string payload = R"({"request_id":"req-)" + name + R"(","kind":"agent"})";
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = create(payload, name);
      if (c.allowed) {
        ASSERT_TRUE(r.ok()) << r.error().message();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), taken);
      }
    }
    EXPECT_EQ(requestsTo(kCreatePath).size(), c.allowed ? 2u : 0u);
    EXPECT_EQ(platform::isRegularFile(dir(name) + "/" + kManagementCreationFile), c.allowed);
  }
}

TEST_F(EnrolElsewhereTest, CheckpointResumesOnlyTheSameCreation) {
  scriptCreate([](const json::Value&) { return Reply::json(502, R"({"error":{"code":"bad_gateway"}})"); });
  auto failed = create(kPayload);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().find(Error::Kind::Api), nullptr);
  const std::string checkpoint = file("emp", kManagementCreationFile);
  EXPECT_EQ(file("emp"), "<missing>");

  const std::string other = "destination belongs to another operation or has an invalid recovery checkpoint";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {R"({"request_id":"req-1","kind":"agent","display_name":"Bo","title":"Manager"})", "org-2"},
      {R"({"request_id":"req-1","kind":"agent","display_name":"Bo","title":"Clerk","extra":1})", "org-2"},
      {R"({"request_id":"req-2","kind":"agent","display_name":"Bo","title":"Clerk"})", "org-2"},
      {kPayload, "org-3"},
  };
  for (const auto& [payload, org] : calls) {
    SCOPED_TRACE(payload + " " + org);
    auto r = create(payload, "emp", org);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), other);
  }
  EXPECT_EQ(requestsTo(kCreatePath).size(), 1u);
  EXPECT_EQ(file("emp", kManagementCreationFile), checkpoint);

  // Key order and spacing are no change of content.
  scriptCreate([](const json::Value&) { return Reply::json(201, json::write(createdEmployee())); });
  auto r = create(R"({ "title":"Clerk", "display_name":"Bo", "kind":"agent", "request_id":"req-1" })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto sent = requestsTo(kCreatePath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(file("emp", kManagementCreationFile), checkpoint);

  // A damaged checkpoint is nobody's.
  aq::testing::writeFileOrDie(dir("emp") + "/" + kManagementCreationFile, R"({"server_url":5})");
  auto damaged = create(kPayload);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message(), other);
}

TEST_F(EnrolElsewhereTest, CreationAnswersAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string what;
    std::function<void(json::Value&)> edit;
  };
  const std::vector<Case> cases = {
      {"no token", [](json::Value& a) { a.set("agent_token", ""); }},
      {"no user id", [](json::Value& a) { a.set("user", parsed(R"({"kind":"agent","org_id":"org-2"})")); }},
      {"numeric user id", [](json::Value& a) { a.set("user", parsed(R"({"id":1,"kind":"agent","org_id":"org-2"})")); }},
      {"other organisation", [](json::Value& a) { memberAt(a, {"user"}).set("org_id", "org-3"); }},
      {"a human", [](json::Value& a) { memberAt(a, {"user"}).set("kind", "human"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scriptCreate([&c](const json::Value&) {
      json::Value a = createdEmployee();
      c.edit(a);
      return Reply::json(201, json::write(a));
    });
    auto r = create(kPayload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid employee enrollment response; checkpoint retained");
    EXPECT_EQ(file("emp"), "<missing>");
    EXPECT_TRUE(platform::isRegularFile(dir("emp") + "/" + kManagementCreationFile));
  }
}

TEST_F(EnrolElsewhereTest, RepeatedCreationMustMeetTheSameIdentity) {
  ASSERT_TRUE(create(kPayload).ok());
  const std::string stored = file("emp");
  auto again = create(kPayload);
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto sent = requestsTo(kCreatePath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(file("emp"), stored);

  const std::vector<std::pair<std::string, std::string>> others = {
      {"agent_token", "tok-someone-else"},
      {"user", R"({"id":"new-2","kind":"agent","org_id":"org-2"})"},
  };
  for (const auto& [key, value] : others) {
    SCOPED_TRACE(key);
    scriptCreate([key = key, value = value](const json::Value&) {
      json::Value a = createdEmployee();
      a.set(key, key == "user" ? parsed(value) : json::Value(value));
      return Reply::json(201, json::write(a));
    });
    auto r = create(kPayload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "destination identity changed; original profile retained");
    EXPECT_EQ(file("emp"), stored);
  }
}

TEST_F(EnrolElsewhereTest, UnreadableOrUnverifiedProfileIsNotStored) {
  scriptCreate([](const json::Value&) { return Reply::json(500, "{}"); });
  ASSERT_FALSE(create(kPayload).ok());
  scriptCreate([](const json::Value&) { return Reply::json(201, json::write(createdEmployee())); });

  aq::testing::writeFileOrDie(dir("emp") + "/profile.json", "{broken");
  auto unreadable = create(kPayload);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "destination profile unreadable; checkpoint retained");
  EXPECT_EQ(file("emp"), "{broken");
  ASSERT_TRUE(platform::removeFile(dir("emp") + "/profile.json").ok());

  const std::vector<std::pair<std::string, std::string>> unverified = {
      {R"({"id":"new-9","kind":"agent","org_id":"org-2"})", R"({"id":"org-2"})"},
      {R"({"id":"new-1","kind":"agent","org_id":"org-2"})", R"({"id":"org-3"})"},
  };
  for (const auto& [user, org] : unverified) {
    SCOPED_TRACE(user + org);
    setIdentity(kEmployeeToken, user, org);
    auto r = create(kPayload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "employee identity verification failed; checkpoint retained");
    EXPECT_EQ(file("emp"), "<missing>");
  }
  // A token the service does not know fails the refresh itself.
  {
    std::lock_guard<std::mutex> hold(mu_);
    identities_.erase(kEmployeeToken);
  }
  auto refused = create(kPayload);
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().find(Error::Kind::Api), nullptr);
  EXPECT_EQ(refused.error().find(Error::Kind::Api)->apiStatus(), 401);
  EXPECT_EQ(file("emp"), "<missing>");
}

}  // namespace
}  // namespace aq
