// Management, employee creation and assignment join through the built
// executable against the local service, including a client killed while the
// service holds its enrolment.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/base/json.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::LocalService;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;

json::Value parsedLine(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

using aq::testing::str;

class ManagementE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramOptions opts = options();
    opts.env["AGENT_QUORVEL_INVITE"] = svc_.createInvitation();
    ProgramResult r = aq::testing::runProgram(AQ_EXECUTABLE, {"setup", "--server", svc_.url(), "--profile", "main"}, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    mainUser_ = str(*profile("main").find("user"), "id");
    ASSERT_FALSE(mainUser_.empty());
    ASSERT_TRUE(svc_.authorizeManagement(mainUser_));
  }

  ProgramOptions options() const {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = home_.path();
    opts.env["http_proxy"] = std::nullopt;
    return opts;
  }
  ProgramResult cli(std::vector<std::string> args, const std::string& profileName = "main") {
    args.push_back("--profile");
    args.push_back(profileName);
    return aq::testing::runProgram(AQ_EXECUTABLE, args, options());
  }
  aq::testing::RunningProgram start(std::vector<std::string> args) {
    args.push_back("--profile");
    args.push_back("main");
    return aq::testing::startProgram(AQ_EXECUTABLE, args, options());
  }
  std::string argumentFile(const std::string& name, const std::string& json) {
    std::string path = home_.sub(name);
    aq::testing::writeFileOrDie(path, json);
    return path;
  }
  std::string fileText(const std::string& profileName, const std::string& entry = "profile.json") const {
    auto t = platform::readFile(home_.sub("profiles/" + profileName + "/" + entry));
    return t.ok() ? *t : std::string();
  }
  json::Value profile(const std::string& name) const { return parsedLine(fileText(name)); }

  // The assignment the service offered the main employee at enrolment.
  std::string offeredAssignment() {
    const json::Value state = svc_.snapshot();
    for (const auto& a : state.find("assignments")->items()) {
      if (str(a, "agent_id") == mainUser_) return str(a, "id");
    }
    return "";
  }
  std::vector<std::string> bodiesOf(const std::string& method, const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : svc_.lastRequests())
      if (r.method == method && r.path == path) out.push_back(r.body);
    return out;
  }
  // While armed, the client is killed once the service has carried out its
  // request and before the answer leaves.
  void killDuring(const std::string& method, const std::string& path) {
    svc_.rewriteAnswers(method, path, [this](json::Value&) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (victim_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (int pid = victim_.exchange(0); pid > 0) kill(pid, SIGKILL);
    });
  }

  aq::testing::TempDir home_;
  LocalService svc_;
  std::string mainUser_;
  std::atomic<int> victim_{0};
};

TEST_F(ManagementE2ETest, ReadsAndWritesThroughTheCommandLine) {
  const std::string org = svc_.primaryOrgId();
  ProgramResult orgs = cli({"management_read", "--operation", "organizations"});
  ASSERT_EQ(orgs.exitCode, 0) << orgs.err;
  EXPECT_NE(orgs.out.find(org), std::string::npos) << orgs.out;

  std::string grant = argumentFile("grant.json", R"({"operation":"grant_create","payload":{"org_id":")" + org +
                                                     R"(","grantee_id":")" + svc_.colleagueId() +
                                                     R"(","scope":"tasks.assign","request_id":"g1"}})");
  ProgramResult created = cli({"management_write", "--json-file", grant});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(str(parsedLine(created.out), "scope"), "tasks.assign");

  ProgramResult members = cli({"management_read", "--operation", "members", "--org-id", org, "--after", ""});
  ASSERT_EQ(members.exitCode, 0) << members.err;
  EXPECT_NE(members.out.find(mainUser_), std::string::npos);
  EXPECT_EQ(svc_.requestCount("GET", "/v1/management/organizations/" + org + "/members"), 1u);
}

TEST_F(ManagementE2ETest, RefusalsAreOneErrorLineAndSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"management_read", "--operation", "members", "--org-id", ".."}, "invalid management identifier\n"},
      {{"management_read", "--operation", "members", "--org-id", "a/b"}, "invalid management identifier\n"},
      {{"management_read", "--operation", "members", "--org-id", "a?b"}, "invalid management identifier\n"},
      {{"management_read", "--operation", "Organizations"}, "unknown management operation\n"},
      {{"management_read", "--operation", "grant_create"}, "management read/write operation mismatch\n"},
      // A payload from a flag is text, never a structured payload.
      {{"management_write", "--operation", "order_create", "--payload", R"({"title":"x"})"},
       "management writes require a structured payload\n"},
      {{"management_write", "--json-file",
        argumentFile("hash.json", R"({"operation":"employee_destroy","org_id":"o#1","user_id":"u"})")},
       "invalid management identifier\n"},
      {{"management_write", "--json-file",
        argumentFile("nul.json", R"({"operation":"employee_create","new_profile":"x","org_id":"o\u0000","payload":{}})")},
       "invalid organization identifier\n"},
      {{"assignment_join", "--assignment-id", "a1", "--new-profile", "Main"},
       "assignment requires a separate new profile; the original cannot be overwritten\n"},
  };
  svc_.clearRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    ProgramResult r = cli(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(svc_.lastRequests().empty());
}

TEST_F(ManagementE2ETest, CreatedEmployeeAndJoinedSeatAreProfilesOfTheirOwn) {
  const std::string org = svc_.primaryOrgId();
  std::string hire = argumentFile("hire.json", R"({"operation":"employee_create","new_profile":"clerk","org_id":")" + org +
                                                   R"(","payload":{"request_id":"hire-1","kind":"agent","display_name":"Clerk"}})");
  ProgramResult created = cli({"management_write", "--json-file", hire});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  json::Value line = parsedLine(created.out);
  EXPECT_EQ(str(line, "profile"), "clerk");
  EXPECT_FALSE(line.find("host_started")->asBool());
  const std::string clerkToken = str(profile("clerk"), "agent_token");
  ASSERT_FALSE(clerkToken.empty());
  EXPECT_EQ(created.out.find(clerkToken), std::string::npos);
  EXPECT_EQ(created.err.find(clerkToken), std::string::npos);
  ProgramResult clerk = cli({"status"}, "clerk");
  ASSERT_EQ(clerk.exitCode, 0) << clerk.err;
  EXPECT_EQ(str(*parsedLine(clerk.out).find("user"), "display_name"), "Clerk");

  const std::string assignment = offeredAssignment();
  ASSERT_FALSE(assignment.empty());
  ProgramResult joined = cli({"assignment_join", "--assignment-id", assignment, "--new-profile", "seat"});
  ASSERT_EQ(joined.exitCode, 0) << joined.err;
  json::Value seatLine = parsedLine(joined.out);
  EXPECT_EQ(str(*seatLine.find("org"), "id"), svc_.partnerOrgId());
  EXPECT_EQ(str(seatLine, "host_note").size(), 219u);
  const std::string seatToken = str(profile("seat"), "agent_token");
  ASSERT_FALSE(seatToken.empty());
  EXPECT_EQ(joined.out.find(seatToken), std::string::npos);
  ProgramResult seat = cli({"status"}, "seat");
  ASSERT_EQ(seat.exitCode, 0) << seat.err;
  EXPECT_EQ(str(*parsedLine(seat.out).find("user"), "source_agent_id"), mainUser_);

  // Joined before: verified with the seat's own token, not joined again.
  ProgramResult again = cli({"assignment_join", "--assignment-id", assignment, "--new-profile", "seat"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(svc_.requestCount("POST", "/v1/agent-assignments/" + assignment + "/join"), 1u);
  // The employee's own profile is as setup left it.
  EXPECT_EQ(profile("main").find("assignment_id"), nullptr);
}

TEST_F(ManagementE2ETest, JoinKilledMidRequestResumesWithTheSameSeat) {
  const std::string assignment = offeredAssignment();
  ASSERT_FALSE(assignment.empty());
  const std::string path = "/v1/agent-assignments/" + assignment + "/join";
  const std::size_t agentsBefore = svc_.agentIds().size();
  killDuring("POST", path);
  auto first = start({"assignment_join", "--assignment-id", assignment, "--new-profile", "seat"});
  ASSERT_GT(first.pid(), 0);
  victim_ = first.pid();
  ProgramResult died = first.wait();
  ASSERT_EQ(died.signal, SIGKILL) << died.err;
  svc_.rewriteAnswers("POST", path, {});

  // The checkpoint is all that is left, with what was sent.
  json::Value checkpoint = profile("seat");
  EXPECT_EQ(checkpoint.find("agent_token"), nullptr);
  auto sent = bodiesOf("POST", path);
  ASSERT_EQ(sent.size(), 1u);
  json::Value body = parsedLine(sent[0]);
  for (const char* key : {"enrollment_id", "device_id", "instance_id", "machine_name"}) {
    EXPECT_EQ(str(body, key), str(checkpoint, key)) << key;
  }
  EXPECT_EQ(svc_.agentIds().size(), agentsBefore + 1);

  ProgramResult resumed = cli({"assignment_join", "--assignment-id", assignment, "--new-profile", "seat"});
  ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
  sent = bodiesOf("POST", path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], sent[0]);
  // One seat on the service side, and it is the one stored.
  EXPECT_EQ(svc_.agentIds().size(), agentsBefore + 1);
  json::Value seat = profile("seat");
  EXPECT_EQ(str(*seat.find("user"), "id"), svc_.agentIds().back());
  EXPECT_EQ(str(seat, "device_id"), str(checkpoint, "device_id"));
  EXPECT_EQ(seat.find("enrollment_id"), nullptr);
  ProgramResult status = cli({"status"}, "seat");
  EXPECT_EQ(status.exitCode, 0) << status.err;
}

TEST_F(ManagementE2ETest, CreationKilledOrAnswerLostResumesWithTheSameEmployee) {
  const std::string org = svc_.primaryOrgId();
  const std::string path = "/v1/management/organizations/" + org + "/members";
  std::string hire = argumentFile("hire.json", R"({"operation":"employee_create","new_profile":"clerk","org_id":")" + org +
                                                   R"(","payload":{"request_id":"hire-7","kind":"agent"}})");
  const std::size_t before = svc_.enrolmentCount();

  killDuring("POST", path);
  auto first = start({"management_write", "--json-file", hire});
  ASSERT_GT(first.pid(), 0);
  victim_ = first.pid();
  ProgramResult died = first.wait();
  ASSERT_EQ(died.signal, SIGKILL) << died.err;
  svc_.rewriteAnswers("POST", path, {});
  EXPECT_EQ(fileText("clerk"), "");
  json::Value checkpoint = parsedLine(fileText("clerk", "management-creation.json"));
  EXPECT_EQ(str(checkpoint, "request_id"), "hire-7");

  // Then the answer of the retry is lost too, after the service acted.
  LocalService::Failure lost;
  lost.method = "POST";
  lost.path = path;
  lost.afterEffect = true;
  svc_.injectFailure(lost);
  ProgramResult failed = cli({"management_write", "--json-file", hire});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(fileText("clerk"), "");

  ProgramResult resumed = cli({"management_write", "--json-file", hire});
  ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
  auto sent = bodiesOf("POST", path);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(sent[2], sent[0]);
  EXPECT_EQ(str(parsedLine(sent[0]), "enrollment_id"), str(checkpoint, "enrollment_id"));
  EXPECT_EQ(svc_.enrolmentCount(), before + 1);
  json::Value clerk = profile("clerk");
  EXPECT_EQ(str(clerk, "device_id"), str(checkpoint, "device_id"));
  EXPECT_EQ(resumed.out.find(str(clerk, "agent_token")), std::string::npos);
  ProgramResult status = cli({"status"}, "clerk");
  EXPECT_EQ(status.exitCode, 0) << status.err;
}

}  // namespace
}  // namespace aq
