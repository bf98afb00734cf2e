// A real MCP client drives `agent-quorvel mcp`: the official TypeScript SDK's
// Client over its StdioClientTransport (tests/peers/mcp_sdk_client.cjs),
// against the local service. Skipped, visibly, where node or the pinned SDK
// that scripts/install-deps.sh installs is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/base/json.h"
#include "client/core/identity.h"
#include "client/core/profile.h"
#include "client/mcp/server.h"
#include "client/mcp/tools.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq::testing {
namespace {

const std::string kNpmDir = std::string(AQ_SOURCE_DIR) + "/third_party/npm";
// Matched exactly. Any other installed version skips the test instead of failing it, so this has
// to move together with the version that the install script pins.
const std::string kSdkVersion = "1.32.3";

// The text of a tool result's one content item.
std::string toolText(const json::Value& result) {
  // Anything but exactly one content item gives an empty string. The checks below compare with a
  // nonempty text or parse the result as JSON, so such an answer fails there.
  const json::Value* content = result.find("content");
  return content && content->size() == 1 ? str(content->items()[0], "text") : "";
}

// A missing isError means success, as the field is optional in MCP; a value that is not a boolean
// is treated the same way.
bool isError(const json::Value& result) {
  const json::Value* e = result.find("isError");
  return e && e->isBool() && e->asBool();
}

// Why the peer cannot run here, or empty when it can.
std::string missingPeer() {
  // env looks node up in PATH and exits nonzero when it finds none, so one exit code covers both a
  // missing and a broken node.
  ProgramResult node = runProgram("/usr/bin/env", {"node", "--version"});
  if (node.exitCode != 0) return "node is not installed";
  auto pkg = platform::readFile(kNpmDir + "/node_modules/@modelcontextprotocol/sdk/package.json");
  if (!pkg.ok()) return "the MCP SDK is not installed (run scripts/install-deps.sh)";
  auto v = json::parse(*pkg);
  // A package.json that does not parse is reported like a wrong version. The order of the two
  // tests keeps *v from being read when there is no value.
  if (!v.ok() || str(*v, "version") != kSdkVersion) {
    return "the installed MCP SDK is not " + kSdkVersion + " (run scripts/install-deps.sh)";
  }
  return {};
}

TEST(MCPSdkClient, DrivesTheServerThroughTheOfficialClient) {
  // Comes before the service and the enrolment, since GTEST_SKIP returns from the test at once and
  // nothing is then left half set up.
  if (std::string why = missingPeer(); !why.empty()) GTEST_SKIP() << why;

  LocalService svc;
  TempDir home;
  ProgramOptions opts;
  opts.env["AGENT_QUORVEL_HOME"] = home.path();
  opts.env["AGENT_QUORVEL_INVITE"] = svc.createInvitation();
  opts.env["http_proxy"] = std::nullopt;
  ProgramResult setup = runProgram(AQ_EXECUTABLE, {"setup", "--server", svc.url(), "--profile", "sdk"}, opts);
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  // Exactly one agent must exist, so that index 0 below is surely the one setup has just enrolled.
  ASSERT_EQ(svc.agentIds().size(), 1u);
  std::string conversation = svc.agentConversationId(svc.agentIds()[0]);
  ASSERT_FALSE(conversation.empty());

  // The client gets no AGENT_QUORVEL_HOME of ours: the script hands it over
  // through the transport's env option, as a host configuration would.
  ProgramOptions node;
  node.env["AGENT_QUORVEL_HOME"] = std::nullopt;
  node.env["http_proxy"] = std::nullopt;
  node.timeout = std::chrono::seconds(90);
  // The script does the whole session by itself and prints one JSON report. Everything below only
  // reads that report, the stored profile and the service, so a new check usually needs a matching
  // member in the script's output.
  ProgramResult run = runProgram("/usr/bin/env",
                                 {"node", std::string(AQ_SOURCE_DIR) + "/tests/peers/mcp_sdk_client.cjs",
                                  kNpmDir, AQ_EXECUTABLE, "sdk", home.path(), conversation},
                                 node);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // All of standard output has to be a single JSON document; a stray print in the script would
  // fail here.
  auto parsed = json::parse(run.out);
  ASSERT_TRUE(parsed.ok()) << run.out;
  const json::Value& report = *parsed;

  const json::Value* info = report.find("serverInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(str(*info, "name"), "agent-quorvel");
  EXPECT_EQ(str(*info, "version"), kClientVersion);
  // Written back to text and compared whole, so a capability that is added or dropped shows up,
  // not just a changed one.
  EXPECT_EQ(json::write(*report.find("capabilities")), R"({"logging":{},"tools":{"listChanged":false}})");

  // The instructions carry who the employee is and the verified guidelines.
  std::string instructions = str(report, "instructions");
  Profile stored;
  // The expected user id comes from the profile that setup left on disk, not from anything the
  // server under test reported.
  ASSERT_TRUE(loadProfile(home.sub("profiles/sdk"), stored).ok());
  EXPECT_EQ(instructions.rfind(kMCPInstructionsLead, 0), 0u);
  EXPECT_NE(instructions.find(str(stored.User, "id")), std::string::npos);
  EXPECT_NE(instructions.find("Authenticated leader_context"), std::string::npos);
  EXPECT_NE(instructions.find("# Digital employee basics"), std::string::npos);

  const json::Value* tools = report.find("tools");
  ASSERT_NE(tools, nullptr);
  std::vector<std::string> names;
  for (const json::Value& t : tools->items()) names.push_back(t.asString());
  std::vector<std::string> want;
  for (const Tool& t : allTools()) want.push_back(t.name);
  // Comparing with allTools() alone would still pass if a tool vanished from that table, because
  // both sides would shrink. The fixed count catches this and must be raised or lowered when the
  // table changes on purpose.
  EXPECT_EQ(names.size(), 43u);
  // Vector equality also pins the order in which the tools are listed.
  EXPECT_EQ(names, want);

  const json::Value& status = *report.find("status");
  EXPECT_FALSE(isError(status)) << toolText(status);
  // The tool's text is itself JSON, so it needs a second parse after the report's own.
  auto statusValue = json::parse(toolText(status));
  ASSERT_TRUE(statusValue.ok());
  EXPECT_EQ(str(*statusValue->find("user"), "id"), str(stored.User, "id"));
  EXPECT_NE(statusValue->find("client_update"), nullptr);

  const json::Value& send = *report.find("send");
  EXPECT_FALSE(isError(send)) << toolText(send);
  // Asks the service what it holds, so the check does not depend on the tool's word that the
  // message was sent.
  json::Value messages = svc.messages(conversation);
  ASSERT_GE(messages.size(), 1u);
  const json::Value& last = messages.items().back();
  EXPECT_EQ(str(last, "client_message_id"), "sdk-message-1");
  EXPECT_EQ(str(*last.find("body"), "text"), "hello from the SDK");

  // A tool that runs and fails is still an ordinary result, marked with isError, which lets the
  // model read the reason.
  const json::Value& failing = *report.find("failingTool");
  EXPECT_TRUE(isError(failing));
  EXPECT_EQ(toolText(failing), "conversation_id is required");

  // A name that is no tool gets a JSON-RPC error instead: -32602 is the code for invalid params.
  // The script reports it as a code and a message, so toolText does not apply.
  const json::Value& unknown = *report.find("unknownTool");
  EXPECT_EQ(json::write(*unknown.find("code")), "-32602");
  EXPECT_NE(str(unknown, "message").find("Unknown tool"), std::string::npos);

  EXPECT_EQ(json::write(*report.find("setLevel")), "{}");
  const json::Value& badLevel = *report.find("badLevel");
  EXPECT_EQ(json::write(*badLevel.find("code")), "-32602");
  EXPECT_NE(str(badLevel, "message").find("Initialize first and provide a valid logging level"),
            std::string::npos);
  EXPECT_EQ(json::write(*report.find("ping")), "{}");
  // Standard error must stay empty over the whole session, the refused calls included.
  EXPECT_EQ(str(report, "stderr"), "");
}

}  // namespace
}  // namespace aq::testing
