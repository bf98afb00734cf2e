// The Windows executable under Wine against the local service emulator on
// 127.0.0.1: version, enrolment, status and the MCP handshake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/json.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;

std::string executable() {
  std::string path = AQ_EXECUTABLE;
  // The build names it by its Unix path, which Wine shows as drive Z:.
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  return platform::cleanPath(path);
}

class WindowsClientTest : public ::testing::Test {
 protected:
  ProgramResult cli(const std::vector<std::string>& words, const std::string& input = {}) {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = agentHome_;
    opts.env["http_proxy"] = std::nullopt;
    opts.env["HTTP_PROXY"] = std::nullopt;
    opts.input = input;
    opts.timeout = std::chrono::seconds(120);
    return aq::testing::runProgram(executable(), words, opts);
  }

  json::Value lastLine(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto nl = text.rfind('\n');
    auto v = json::parse(nl == std::string::npos ? text : text.substr(nl + 1));
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : json::Value();
  }

  aq::testing::TempDir home_;
  std::string agentHome_ = home_.path();
  aq::testing::LocalService service_;
};

TEST_F(WindowsClientTest, VersionPrintsOneLineWithoutCarriageReturn) {
  ProgramResult r = cli({"--version"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"capabilities\":{\"message_history_window\":true},\"version\":\"" AQ_CLIENT_VERSION "\"}\n");
}

TEST_F(WindowsClientTest, SetupThenStatusAgainstTheLocalService) {
  // The second home and invitation file have spaces in their paths, which
  // must reach the program as one argument and one variable each.
  for (const std::string& where : {std::string("plain"), std::string("with spaces  in it")}) {
    SCOPED_TRACE(where);
    agentHome_ = platform::joinPath(home_.path(), where);
    ASSERT_TRUE(platform::createDirectories(agentHome_).ok());
    const std::string inviteFile = platform::joinPath(agentHome_, "invite file.txt");
    aq::testing::writeFileOrDie(inviteFile, service_.createInvitation());

    ProgramResult setup = cli({"setup", "--server", service_.url(), "--invite-file", inviteFile});
    ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
    json::Value enrolled = lastLine(setup.out);
    ASSERT_TRUE(enrolled.isObject()) << setup.out;
    // The profile lives under the given home, in the host's own path syntax.
    const std::string profile = platform::joinPath(agentHome_, "profiles\\default\\profile.json");
    EXPECT_TRUE(platform::isRegularFile(profile)) << profile;

    ProgramResult status = cli({"status"});
    ASSERT_EQ(status.exitCode, 0) << status.out << status.err;
    json::Value st = lastLine(status.out);
    ASSERT_TRUE(st.isObject()) << status.out;
    EXPECT_NE(status.out.find(service_.url()), std::string::npos) << status.out;
  }
}

TEST_F(WindowsClientTest, McpInitializeAnswersTheHandshake) {
  const std::string inviteFile = platform::joinPath(home_.path(), "invite.txt");
  aq::testing::writeFileOrDie(inviteFile, service_.createInvitation());
  ProgramResult setup = cli({"setup", "--server", service_.url(), "--invite-file", inviteFile});
  ASSERT_EQ(setup.exitCode, 0) << setup.err;

  ProgramResult r = cli({"mcp"},
                        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
                        "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"wine-test\",\"version\":\"1\"}}}\n");
  if (r.err.find("is not available in this build") != std::string::npos) {
    GTEST_SKIP() << "the MCP server is not in this build yet: " << r.err;
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json::Value answer = lastLine(r.out);
  ASSERT_TRUE(answer.isObject()) << r.out;
  ASSERT_NE(answer.find("result"), nullptr) << r.out;
  EXPECT_NE(answer.find("result")->find("protocolVersion"), nullptr) << r.out;
}

}  // namespace
}  // namespace aq
