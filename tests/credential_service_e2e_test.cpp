// The credential broker's service commands as an operator runs them: the plan
// for this machine, and the Windows-service command started from a console.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "client/base/json.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;

const std::string kOpaque =
    "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)";

class CredentialServiceCliTest : public ::testing::Test {
 protected:
  ProgramResult cli(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home;
    o.env["http_proxy"] = std::nullopt;
    return aq::testing::runProgram(AQ_EXECUTABLE, args, o);
  }
  // An enrolled profile as enrolment leaves it; nothing here talks to a server.
  void enrol(const std::string& agentHome, const std::string& name) {
    const std::string dir = agentHome + "/profiles/" + name;
    const std::string cmd = "mkdir -p '" + dir + "' && chmod 700 '" + agentHome + "/profiles' '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(dir + "/profile.json")
        << "{\n  \"server_url\": \"http://127.0.0.1:9\",\n  \"agent_token\": \"t\",\n"
        << "  \"device_id\": \"device-1\",\n  \"instance_id\": \"instance-1\",\n  \"machine_name\": \"host\"\n}\n";
  }

  aq::testing::TempDir tmp;
  std::string home = tmp.sub("agent home");
};

TEST_F(CredentialServiceCliTest, PlanDescribesThisMachineUnlessAnotherIsNamed) {
  enrol(home, "ops");
  const std::vector<std::string> flags = {"--profile", "ops", "--listen", "127.0.0.1:8765", "--token-file",
                                          "/etc/orvane/broker.token", "--service-user", "svc-broker"};
  std::vector<std::string> words = {"credential-service-plan"};
  words.insert(words.end(), flags.begin(), flags.end());
  ProgramResult r = cli(words);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto plan = json::parse(r.out);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->find("platform")->asString(), "linux");
  EXPECT_EQ(plan->find("agent_home")->asString(), home);
  EXPECT_EQ(plan->find("service_name")->asString(), "orvane-cred-ops");
  EXPECT_EQ(plan->find("executable")->asString().front(), '/');
  EXPECT_NE(plan->find("content")->asString().find("\nEnvironment=\"AGENT_QUORVEL_HOME=" + home + "\"\n"),
            std::string::npos);

  words.insert(words.end(), {"--platform", "darwin"});
  ProgramResult mac = cli(words);
  ASSERT_EQ(mac.exitCode, 0) << mac.err;
  EXPECT_EQ(json::parse(mac.out)->find("filename")->asString(), "orvane-cred-ops.plist");

  // This machine's paths are not Windows paths, so no Windows plan is made here.
  words.back() = "windows";
  ProgramResult win = cli(words);
  EXPECT_EQ(win.exitCode, 1);
  EXPECT_EQ(win.out, "");
  EXPECT_EQ(win.err, kOpaque + "\n");

  ProgramResult localhost = cli({"credential-service-plan", "--profile", "ops", "--listen", "localhost:8765",
                                 "--token-file", "/t", "--service-user", "svc"});
  EXPECT_EQ(localhost.exitCode, 1);
  EXPECT_EQ(localhost.err, kOpaque + "\n");
}

TEST_F(CredentialServiceCliTest, ServiceCommandFromAConsoleIsRefused) {
  // The broker's home is where the profile is looked for.
  const std::string brokerHome = tmp.sub("broker home");
  enrol(brokerHome, "default");
  ProgramResult console = cli({"credential-broker-service", "--broker-home", brokerHome, "--service-name",
                               "orvane-cred-default", "--listen", "127.0.0.1:8765", "--token-file", "/t"});
  EXPECT_EQ(console.exitCode, 1);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, kOpaque + "\n");

  // Without the broker home the agent home has no such profile.
  ProgramResult elsewhere = cli({"credential-broker-service", "--service-name", "orvane-cred-default"});
  EXPECT_EQ(elsewhere.exitCode, 1);
  EXPECT_NE(elsewhere.err, kOpaque + "\n");
}

}  // namespace
}  // namespace aq
