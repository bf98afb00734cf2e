// Enrolment survives the client dying mid-request: the built executable is
// killed while the service holds its enrolment, then run again.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "client/base/json.h"
#include "client/core/profile.h"
#include "client/platform/files.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::parsed;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::TestServer;

class SetupE2ETest : public ::testing::Test {
 protected:
  SetupE2ETest() {
    server_.on("POST", "/v1/agent-enrollments", [this](const ReceivedRequest& r) { return enrol(r); });
    aq::testing::serveIdentity(server_, parsed(R"({"id":"user-1","org_id":"org-1","display_name":"Ada"})"),
                               parsed(R"({"id":"org-1","name":"Org One"})"),
                               aq::testing::validGuidelines("user-1", "org-1"));
  }

  // The service: one agent per enrolment identifier, so a repeated enrolment
  // gets the agent it already made. While killNext_ is set, the client is
  // killed once its request has arrived and before any answer reaches it.
  Reply enrol(const ReceivedRequest& r) {
    json::Value sent = parsed(r.body);
    std::string id = sent.find("enrollment_id") ? sent.find("enrollment_id")->asString() : "";
    std::string token;
    {
      std::lock_guard<std::mutex> hold(mu_);
      bodies_.push_back(r.body);
      auto [it, fresh] = tokens_.emplace(id, "agent-token-" + std::to_string(tokens_.size() + 1));
      token = it->second;
    }
    if (killNext_.exchange(false)) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (victim_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (int pid = victim_.load(); pid > 0) kill(pid, SIGKILL);
    }
    json::Value agent = json::Value::object();
    agent.set("agent_token", token);
    agent.set("device_id", *sent.find("device_id"));
    agent.set("instance_id", *sent.find("instance_id"));
    agent.set("user", parsed(R"({"id":"user-1","org_id":"org-1"})"));
    agent.set("org", parsed(R"({"id":"org-1"})"));
    agent.set("conversation_id", "conv-1");
    return Reply::json(200, json::write(agent));
  }

  ProgramOptions options() const {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = home_.path();
    opts.env["AGENT_QUORVEL_INVITE"] = "invite-e2e";
    opts.env["http_proxy"] = std::nullopt;
    return opts;
  }
  std::vector<std::string> setupWords() const { return {"setup", "--server", server_.url()}; }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> hold(mu_);
    return bodies_;
  }
  std::string profileFile() const {
    auto t = platform::readFile(home_.sub("profiles/default/profile.json"));
    return t.ok() ? *t : std::string();
  }

  aq::testing::TempDir home_;
  TestServer server_;
  std::atomic<bool> killNext_{false};
  std::atomic<int> victim_{0};
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(SetupE2ETest, KilledDuringEnrolmentResumesWithTheSameRequest) {
  killNext_ = true;
  auto first = aq::testing::startProgram(AQ_EXECUTABLE, setupWords(), options());
  ASSERT_GT(first.pid(), 0);
  victim_ = first.pid();
  ProgramResult died = first.wait();
  ASSERT_EQ(died.signal, SIGKILL) << died.err;
  ASSERT_EQ(bodies().size(), 1u);

  // The checkpoint is all that is left: the identifiers, no token.
  json::Value checkpoint = parsed(profileFile());
  EXPECT_EQ(checkpoint.find("agent_token"), nullptr);
  ASSERT_NE(checkpoint.find("enrollment_id"), nullptr);

  // Resumed without the invitation at hand: the stored one is used.
  ProgramOptions again = options();
  again.env["AGENT_QUORVEL_INVITE"] = std::nullopt;
  ProgramResult resumed = aq::testing::runProgram(AQ_EXECUTABLE, setupWords(), again);
  ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], sent[0]);
  json::Value body = parsed(sent[0]);
  for (std::string key : {"enrollment_id", "device_id", "instance_id"}) {
    EXPECT_EQ(*body.find(key), *checkpoint.find(key)) << key;
  }
  EXPECT_EQ(body.find("invite_token")->asString(), "invite-e2e");

  // The one agent the service made for this enrolment is the one stored.
  json::Value stored = parsed(profileFile());
  ASSERT_NE(stored.find("agent_token"), nullptr);
  EXPECT_EQ(stored.find("agent_token")->asString(), "agent-token-1");
  EXPECT_EQ(stored.find("enrollment_id"), nullptr);
  EXPECT_EQ(stored.find("invite_token"), nullptr);
  EXPECT_TRUE(requireProfile(home_.sub("profiles/default")).ok());

  json::Value line = parsed(resumed.out);
  EXPECT_TRUE(line.find("enrolled") != nullptr && line.find("enrolled")->asBool());
  EXPECT_EQ(resumed.out.find("agent-token-1"), std::string::npos);
  EXPECT_EQ(resumed.err, "");

  // Enrolled is final: a further setup sends no enrolment and prints again.
  ProgramResult third = aq::testing::runProgram(AQ_EXECUTABLE, setupWords(), options());
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_EQ(bodies().size(), 2u);
  EXPECT_EQ(third.out, resumed.out);
  EXPECT_EQ(parsed(profileFile()), stored);
}

TEST_F(SetupE2ETest, RefusalIsOneErrorLine) {
  ProgramOptions opts = options();
  opts.env["AGENT_QUORVEL_INVITE"] = std::nullopt;
  ProgramResult r = aq::testing::runProgram(AQ_EXECUTABLE, setupWords(), opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "use --invite-file or AGENT_QUORVEL_INVITE for the invitation\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(bodies().empty());
}

}  // namespace
}  // namespace aq
