#include "client/core/setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <sstream>

#include "client/core/api_client.h"
#include "client/core/identity.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/process_info.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::parsed;
using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::ScopedEnv;
using aq::testing::TempDir;
using aq::testing::TestServer;

const std::string kAgentToken = "agent-token-never-shown";

std::string member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string("<absent>");
}

// An enrolment service: the answer is scripted per test, every request and the
// profile file as it stood while the request was on the wire are recorded.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    server_.on("POST", "/v1/agent-enrollments", [this](const ReceivedRequest& r) {
      std::lock_guard<std::mutex> hold(mu_);
      auto onDisk = platform::readFile(profilePath());
      fileDuringRequest_ = onDisk.ok() ? *onDisk : std::string();
      return answer_(parsed(r.body));
    });
    answer_ = [](const json::Value& sent) { return Reply::json(200, json::write(agentFor(sent))); };
    aq::testing::serveIdentity(server_, parsed(R"({"id":"user-1","org_id":"org-1","display_name":"Ada"})"),
                               parsed(R"({"id":"org-1","name":"Org One"})"),
                               aq::testing::validGuidelines("user-1", "org-1"));
  }

  // The agent the service makes for an enrolment request.
  static json::Value agentFor(const json::Value& sent) {
    json::Value a = json::Value::object();
    a.set("agent_token", kAgentToken);
    a.set("device_id", *sent.find("device_id"));
    a.set("instance_id", *sent.find("instance_id"));
    a.set("user", parsed(R"({"id":"user-1","display_name":"Ada at enrolment"})"));
    a.set("org", parsed(R"({"id":"org-1"})"));
    a.set("conversation_id", "conv-1");
    a.set("invite_token", "should-not-be-kept");
    return a;
  }

  void answerWith(std::function<Reply(const json::Value&)> answer) {
    std::lock_guard<std::mutex> hold(mu_);
    answer_ = std::move(answer);
  }
  // The answer for the sent request, edited.
  void answerEdited(std::function<void(json::Value&)> edit) {
    answerWith([edit](const json::Value& sent) {
      json::Value a = agentFor(sent);
      edit(a);
      return Reply::json(200, json::write(a));
    });
  }

  std::string profilePath() const { return dir_ + "/profile.json"; }
  std::string fileBytes() const {
    auto t = platform::readFile(profilePath());
    return t.ok() ? *t : std::string("<missing>");
  }
  std::vector<ReceivedRequest> enrolments() const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path == "/v1/agent-enrollments") out.push_back(r);
    }
    return out;
  }
  void writeProfile(const std::string& text) {
    ASSERT_TRUE(ensurePrivateDir(dir_).ok());
    aq::testing::writeFileOrDie(profilePath(), text);
  }
  // A checkpoint left by a failed first attempt.
  std::string leaveCheckpoint(const std::string& invitation) {
    answerWith([](const json::Value&) { return Reply::json(502, R"({"error":{"code":"bad_gateway"}})"); });
    EXPECT_FALSE(setup(dir_, url(), invitation).ok());
    answerWith([](const json::Value& sent) { return Reply::json(200, json::write(agentFor(sent))); });
    server_.clearRequests();
    return fileBytes();
  }
  std::string url() const { return server_.url(); }

  TempDir home_;
  std::string dir_ = home_.sub("profiles/default");
  TestServer server_;
  std::mutex mu_;
  std::function<Reply(const json::Value&)> answer_;
  std::string fileDuringRequest_;
};

TEST_F(SetupTest, FreshEnrolmentSavesCheckpointFirst) {
  auto p = setup(dir_, url(), "invite-1");
  ASSERT_TRUE(p.ok()) << p.error().message();

  auto reqs = enrolments();
  ASSERT_EQ(reqs.size(), 1u);
  // No token yet, so no identity headers.
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
  EXPECT_FALSE(reqs[0].headers.has("X-Device-ID"));
  EXPECT_FALSE(reqs[0].headers.has("X-Instance-ID"));
  json::Value body = parsed(reqs[0].body);
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(member(body, "invite_token"), "invite-1");
  const std::string enrollmentID = member(body, "enrollment_id");
  const std::string deviceID = member(body, "device_id");
  const std::string instanceID = member(body, "instance_id");
  EXPECT_EQ(enrollmentID.size(), 43u);
  EXPECT_EQ(deviceID.substr(0, 7), "device-");
  EXPECT_EQ(deviceID.size(), 7u + 43u);
  EXPECT_EQ(instanceID.substr(0, 9), "instance-");
  EXPECT_EQ(instanceID.size(), 9u + 43u);
  EXPECT_NE(deviceID.substr(7), instanceID.substr(9));
  auto host = platform::hostName();
  EXPECT_EQ(member(body, "machine_name"), host.ok() ? *host : "");

  // While the request was out the checkpoint already held those identifiers.
  json::Value checkpoint = parsed(fileDuringRequest_);
  EXPECT_EQ(member(checkpoint, "server_url"), url());
  EXPECT_EQ(member(checkpoint, "invite_token"), "invite-1");
  EXPECT_EQ(member(checkpoint, "enrollment_id"), enrollmentID);
  EXPECT_EQ(member(checkpoint, "device_id"), deviceID);
  EXPECT_EQ(member(checkpoint, "instance_id"), instanceID);
  EXPECT_EQ(checkpoint.find("agent_token"), nullptr);
  ASSERT_NE(checkpoint.find("self_test_required"), nullptr);
  EXPECT_TRUE(checkpoint.find("self_test_required")->asBool());

  EXPECT_EQ(p->Token, kAgentToken);
  EXPECT_EQ(p->ConversationID, "conv-1");
  EXPECT_EQ(p->DeviceID, deviceID);
  EXPECT_TRUE(p->InviteToken.empty());
  EXPECT_TRUE(p->EnrollmentID.empty());
  EXPECT_TRUE(p->SelfTestRequired);
  EXPECT_EQ(member(p->User, "display_name"), "Ada at enrolment");

  json::Value stored = parsed(fileBytes());
  std::vector<std::string> keys;
  for (const auto& m : stored.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"server_url", "agent_token", "device_id", "instance_id",
                                            "machine_name", "user", "org", "conversation_id",
                                            "self_test_required"}));
#ifndef _WIN32  // no modes there: access comes from the directory's list
  EXPECT_EQ(aq::testing::modeOf(profilePath()), 0600u);
  EXPECT_EQ(aq::testing::modeOf(dir_), 0700u);
#endif
  auto required = requireProfile(dir_);
  EXPECT_TRUE(required.ok());
}

TEST_F(SetupTest, EnrolledProfileIsReturnedWithNothingSent) {
  ASSERT_TRUE(setup(dir_, url(), "invite-1").ok());
  const std::string before = fileBytes();
  server_.clearRequests();
  for (std::string invitation : {"invite-1", "", "another-invite"}) {
    auto again = setup(dir_, url(), invitation);
    ASSERT_TRUE(again.ok()) << invitation << ": " << again.error().message();
    EXPECT_EQ(again->Token, kAgentToken);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(SetupTest, RetryAfterFailureRepeatsTheSameRequest) {
  answerWith([](const json::Value&) { return Reply::json(503, R"({"error":{"code":"unavailable"}})"); });
  auto first = setup(dir_, url(), "invite-1");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "API 503: unavailable");
  const std::string checkpoint = fileBytes();

  // The same enrolment again, this time without the invitation at hand.
  answerWith([](const json::Value& sent) { return Reply::json(200, json::write(agentFor(sent))); });
  auto second = setup(dir_, url(), "");
  ASSERT_TRUE(second.ok()) << second.error().message();
  auto reqs = enrolments();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(fileDuringRequest_, checkpoint);

  // A dead service leaves the checkpoint just the same.
  TempDir other;
  std::string dir = other.sub("profiles/p");
  TestServer gone;
  std::string goneURL = gone.url();
  gone.stop();
  auto down = setup(dir, goneURL, "invite-2");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().is(kErrServiceRequestFailed));
  auto left = platform::readFile(dir + "/profile.json");
  ASSERT_TRUE(left.ok());
  EXPECT_NE(left->find("invite-2"), std::string::npos);
}

TEST_F(SetupTest, ResumeRefusalsLeaveTheFileAlone) {
  struct Case {
    std::string name;
    std::string file;  // empty: a checkpoint of "invite-1"
    std::string invitation;
    std::string message;
  };
  const std::string server = url();
  const std::vector<Case> cases = {
      {"assignment profile",
       R"({"server_url":")" + server + R"(","assignment_id":"as-1","device_id":"d","instance_id":"i","machine_name":"m"})",
       "invite-1", "this profile belongs to an assignment; resume with assignment_join from the original profile"},
      {"enrolled assignment profile",
       R"({"server_url":")" + server + R"(","agent_token":"t","assignment_id":"as-1","device_id":"d","instance_id":"i","machine_name":"m"})",
       "", "this profile belongs to an assignment; resume with assignment_join from the original profile"},
      {"other server", R"({"server_url":")" + server + R"(/base","agent_token":"t","device_id":"d","instance_id":"i","machine_name":"m"})",
       "", "profile belongs to another server; choose a new profile"},
      {"another invitation", "", "invite-2",
       "unfinished enrollment belongs to another invite; use the original invite or a new profile"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    dir_ = fresh.sub("profiles/default");
    std::string before;
    if (c.file.empty()) {
      before = leaveCheckpoint("invite-1");
    } else {
      writeProfile(c.file);
      before = c.file;
    }
    server_.clearRequests();
    auto r = setup(dir_, server, c.invitation);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(fileBytes(), before) << c.name;
    EXPECT_TRUE(server_.requests().empty()) << c.name;
  }
}

TEST_F(SetupTest, StartRefusalsWriteNothing) {
  auto none = setup(dir_, url(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "use --invite-file or AGENT_QUORVEL_INVITE for the invitation");
  EXPECT_EQ(fileBytes(), "<missing>");

  auto insecure = setup(dir_, "http://service.example", "invite-1");
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error().message(), "server requires HTTPS (HTTP is allowed only on loopback)");
  EXPECT_EQ(fileBytes(), "<missing>");

  // A file that cannot be read as a profile is reported as it is, not replaced.
  writeProfile("{\"server_url\": ");
  auto broken = setup(dir_, url(), "invite-1");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().is(json::kUnexpectedEnd)) << broken.error().message();
  EXPECT_EQ(fileBytes(), "{\"server_url\": ");
  EXPECT_TRUE(enrolments().empty());
}

TEST_F(SetupTest, RejectedAnswersKeepTheCheckpoint) {
  const std::string invalid = "invalid enrollment response; original retry state preserved";
  const std::string otherServer =
      "enrollment returned a different canonical server; credentials were not forwarded";
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    std::string message;
  };
  const std::string server = url();
  const std::vector<Case> cases = {
      {"no token", [](json::Value& a) { aq::testing::dropMember(a, "agent_token"); }, invalid},
      {"empty token", [](json::Value& a) { a.set("agent_token", ""); }, invalid},
      {"other device", [](json::Value& a) { a.set("device_id", "device-other"); }, invalid},
      {"other instance", [](json::Value& a) { a.set("instance_id", "instance-other"); }, invalid},
      {"no device", [](json::Value& a) { aq::testing::dropMember(a, "device_id"); }, invalid},
      {"other host", [](json::Value& a) { a.set("server_url", "https://evil.example"); }, otherServer},
      {"other base path", [server](json::Value& a) { a.set("server_url", server + "/v2"); }, otherServer},
      {"invalid server", [](json::Value& a) { a.set("server_url", "ftp://evil.example"); }, otherServer},
      {"token and server both wrong",
       [](json::Value& a) {
         a.set("agent_token", "");
         a.set("server_url", "https://evil.example");
       },
       invalid},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    dir_ = fresh.sub("profiles/default");
    const std::string checkpoint = leaveCheckpoint("invite-1");
    answerEdited(c.edit);
    auto r = setup(dir_, server, "invite-1");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(fileBytes(), checkpoint) << c.name;
    EXPECT_EQ(fileBytes().find(kAgentToken), std::string::npos) << c.name;
  }
}

TEST_F(SetupTest, AnswersNamingTheSameServerAreAccepted) {
  const std::string server = url();
  for (std::string named : {server + "/", server + "///", server, std::string()}) {
    TempDir fresh;
    dir_ = fresh.sub("profiles/default");
    answerEdited([named](json::Value& a) {
      if (!named.empty()) a.set("server_url", named);
    });
    auto r = setup(dir_, server, "invite-1");
    ASSERT_TRUE(r.ok()) << named << ": " << r.error().message();
    EXPECT_EQ(r->ServerURL, server);
  }
}

// ---------------------------------------------------------------------------
// The command

class SetupCommandTest : public SetupTest {
 protected:
  Result<std::string> command(std::vector<std::string> words) {
    words.insert(words.begin(), "setup");
    auto args = parseArgs(words);
    EXPECT_TRUE(args.ok());
    std::ostringstream out;
    Status st = runSetupCommand(*args, "default", dir_, url(), out);
    if (!st.ok()) {
      EXPECT_EQ(out.str(), "") << "a failing setup prints nothing";
      return st.error();
    }
    return out.str();
  }
  std::string lastInvitation() {
    auto reqs = enrolments();
    return reqs.empty() ? std::string("<none>") : member(parsed(reqs.back().body), "invite_token");
  }

  ScopedEnv noInvite_{kInviteEnvVar, std::nullopt};
};

TEST_F(SetupCommandTest, PrintsOneLineWithTheRefreshedIdentity) {
  ScopedEnv invite(kInviteEnvVar, " \n invite-env \t\n");
  auto out = command({});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(lastInvitation(), "invite-env");
  ASSERT_FALSE(out->empty());
  EXPECT_EQ(out->find('\n'), out->size() - 1);
  EXPECT_EQ(out->find(kAgentToken), std::string::npos);
  json::Value line = parsed(*out);

  std::vector<std::string> keys;
  for (const auto& m : line.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "conversation_id", "employee_guidelines", "enrolled",
                                            "identity_context", "leader_context", "mcp", "org",
                                            "profile", "self_test_note", "self_test_required",
                                            "user"}));
  EXPECT_TRUE(line.find("enrolled")->asBool());
  EXPECT_EQ(member(line, "agent"), "generic");
  EXPECT_EQ(member(line, "profile"), "default");
  EXPECT_EQ(member(line, "conversation_id"), "conv-1");
  EXPECT_TRUE(line.find("self_test_required")->asBool());
  EXPECT_EQ(member(line, "self_test_note").size(), 330u);

  auto mcp = standardMCPConfig("default", dir_);
  ASSERT_TRUE(mcp.ok());
  EXPECT_EQ(*line.find("mcp"), *mcp);
  EXPECT_EQ(member(*line.find("mcp")->find("env"), "AGENT_QUORVEL_HOME"), home_.path());

  // The identity as /v1/me gives it now, not as enrolment left it.
  EXPECT_EQ(member(*line.find("user"), "display_name"), "Ada");
  EXPECT_EQ(member(*line.find("org"), "name"), "Org One");
  EXPECT_EQ(member(*line.find("identity_context"), "employee_name"), "Ada");
  EXPECT_EQ(member(*line.find("identity_context"), "server_url"), url());

  json::Value doc = aq::testing::validGuidelines("user-1", "org-1");
  EXPECT_EQ(*line.find("leader_context"), *doc.find("context")->find("leader_context"));
  const json::Value& g = *line.find("employee_guidelines");
  std::vector<std::string> gkeys;
  for (const auto& m : g.members()) gkeys.push_back(m.key);
  // The record keeps its field order.
  EXPECT_EQ(gkeys, (std::vector<std::string>{"policy_id", "version", "content", "sha256", "content_url",
                                             "scope", "business_role_status", "business_training",
                                             "claim_scope", "context"}));
  EXPECT_EQ(member(g, "content"), member(doc, "content"));

  // Once enrolled, setup prints again without enrolling again.
  server_.clearRequests();
  auto again = command({});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(enrolments().empty());
  EXPECT_EQ(*again, *out);
}

TEST_F(SetupCommandTest, AgentWord) {
  ScopedEnv invite(kInviteEnvVar, "invite-1");
  auto bad = command({"--agent", "claude"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "--agent must be generic, dod or codex");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(platform::isRealDirectory(dir_));

  // The DOD patch comes under its own key, from the same flags.
  TempDir fresh;
  dir_ = fresh.sub("profiles/default");
  auto refused = command({"--agent", "dod", "--mode", "MCP"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "mode must be mcp or bridge");
  // The enrolment stands, and the next run goes on from it.
  EXPECT_TRUE(requireProfile(dir_).ok());
  const std::size_t enrolled = enrolments().size();
  auto dod = command({"--agent", "dod", "--dod-workspace", fresh.path()});
  ASSERT_TRUE(dod.ok()) << dod.error().message();
  EXPECT_EQ(enrolments().size(), enrolled);
  json::Value line = parsed(*dod);
  EXPECT_EQ(member(line, "agent"), "dod");
  const json::Value* doc = line.find("dod");
  ASSERT_NE(doc, nullptr);
  const std::string path = fresh.sub("agent-quorvel.default.mcp.patch.yml");
  EXPECT_EQ(member(*doc, "path"), path);
  EXPECT_TRUE(platform::isRegularFile(path));
  EXPECT_EQ(dod->find(kAgentToken), std::string::npos);
}

TEST_F(SetupCommandTest, CodexAgentCarriesTheCodexRecord) {
  ScopedEnv invite(kInviteEnvVar, "invite-1");
  ScopedEnv path("PATH", "");
  // A Codex that cannot be used ends the command; the enrolment stands.
  aq::testing::writeFileOrDie(home_.sub("codex"), "#!/bin/sh\n");
  auto refused = command({"--agent", "codex", "--codex-path", home_.sub("codex")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "--codex-path must resolve to a native Codex executable; shell wrappers are not executed");
  EXPECT_TRUE(requireProfile(dir_).ok());

  auto out = command({"--agent", "codex"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  json::Value line = parsed(*out);
  EXPECT_EQ(member(line, "agent"), "codex");
  const json::Value* codex = line.find("codex");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(member(*codex, "mcp_name"), "orvane_default");
  EXPECT_FALSE(codex->find("codex_available")->asBool());
  EXPECT_FALSE(codex->find("install")->find("installed")->asBool());
  EXPECT_NE(line.find("employee_guidelines"), nullptr);
}

TEST_F(SetupCommandTest, InvitationFile) {
  ScopedEnv invite(kInviteEnvVar, "invite-env");
  const std::string path = home_.sub("invite.txt");
  // 4,096 bytes with the white space: accepted, and trimmed.
  std::string token(4096 - 6, 'k');
  aq::testing::writeFileOrDie(path, "  " + token + "\r\n\n\n");
  auto ok = command({"--invite-file", path});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(lastInvitation(), token);

  TempDir fresh;
  dir_ = fresh.sub("profiles/default");
  server_.clearRequests();
  aq::testing::writeFileOrDie(path, "  " + token + "\r\n\n\n ");
  auto big = command({"--invite-file", path});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "invitation file is too large");
  EXPECT_TRUE(server_.requests().empty());

  auto missing = command({"--invite-file", home_.sub("nope.txt")});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();
  EXPECT_FALSE(platform::isRegularFile(dir_ + "/profile.json"));

  // A file holding only white space is no invitation at all.
  aq::testing::writeFileOrDie(path, " \n");
  auto blank = command({"--invite-file", path});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "use --invite-file or AGENT_QUORVEL_INVITE for the invitation");
}

TEST_F(SetupCommandTest, FailuresAfterEnrolmentKeepIt) {
  ScopedEnv invite(kInviteEnvVar, "invite-1");
  json::Value doc = aq::testing::validGuidelines("user-2", "org-1");
  aq::testing::serveIdentity(server_, parsed(R"({"id":"user-1","org_id":"org-1"})"),
                             parsed(R"({"id":"org-1"})"), doc);
  auto mismatch = command({});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "employee guidelines context differs from the current authenticated employee or organization");
  EXPECT_TRUE(requireProfile(dir_).ok());

  server_.on("GET", "/v1/me", [](const ReceivedRequest&) {
    return Reply::json(403, R"({"error":{"code":"forbidden"}})");
  });
  auto me = command({});
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().message(), "API 403: forbidden");
}

}  // namespace
}  // namespace aq
