// The real Codex command line (@openai/codex, installed by
// scripts/install-deps.sh) as a peer: it talks to the stub model server, and
// everything — the local service, the stub, the built executable and Codex —
// runs inside a user and network namespace whose only interface is loopback,
// so nothing Codex tries can leave the machine. Skipped, saying why, where
// Codex is not installed or the namespace cannot be made.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/json.h"
#include "client/bridges/codex_executable.h"
#include "client/platform/files.h"
#include "testing/loopback_namespace.h"
#include "testing/run_program.h"
#include "testing/scratch.h"
#include "testing/stub_model_server.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::StubModelServer;
namespace fs = std::filesystem;

std::vector<json::Value> jsonLines(const std::string& out) {
  std::vector<json::Value> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (auto v = json::parse(line); v.ok()) lines.push_back(*v);
  }
  return lines;
}

std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// Inside the namespace: the stub model server, a workspace, and a Codex home
// that points Codex at the stub. Call prepare() after AQ_IN_LOOPBACK_NAMESPACE.
class RealCodexPeer : public ::testing::Test {
 protected:
  void prepare() {
    ASSERT_EQ(aq::testing::networkInterfaces(), std::vector<std::string>{"lo"})
        << "the scenario must see loopback only";
    const std::string launcher = aq::testing::installedCodexLauncher();
    if (launcher.empty()) {
      GTEST_SKIP() << "the real Codex (@openai/codex from the npm registry) is not installed under "
                   << AQ_SOURCE_DIR << "/third_party/npm; scripts/install-deps.sh could not install it";
    }
    auto native = bridges::resolveCodexExecutable(launcher);
    ASSERT_TRUE(native.ok()) << native.error().message();
    codex_ = *native;
    // Codex warns on every run when its home lies below the temporary directory.
    codexHome_ = std::string(AQ_BINARY_DIR) + "/real-codex-e2e/" + fs::path(scratch_.path()).filename().string();
    fs::remove_all(codexHome_);
    ASSERT_TRUE(aq::testing::writeCodexProviderConfig(codexHome_, model_.baseURL()).ok());
    workspace_ = scratch_.sub("workspace");
    fs::create_directories(workspace_);
  }

  void TearDown() override {
    if (!codexHome_.empty()) fs::remove_all(codexHome_);
  }

  // The environment every Codex run of these tests gets on top of ours.
  ProgramOptions codexOptions() const {
    ProgramOptions opts;
    opts.env["CODEX_HOME"] = codexHome_;
    opts.env[StubModelServer::kKeyVariable] = StubModelServer::kKey;
    opts.env["OPENAI_API_KEY"] = std::nullopt;
    opts.timeout = std::chrono::seconds(120);
    return opts;
  }

  aq::testing::TempDir scratch_;
  StubModelServer model_;
  std::string codex_, codexHome_, workspace_;
};

TEST_F(RealCodexPeer, AnswersTheReadinessProbeThroughTheStub) {
  AQ_IN_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(prepare());
  if (IsSkipped()) return;

  // The bridge's readiness probe, as it runs Codex.
  const std::string reply = scratch_.sub("reply.txt");
  const std::string probe =
      "This is a private local reply-readiness probe with no business task or conversation. Do not call "
      "tools, access files, contact anyone or change settings. Return exactly \"READY\" as the final response.";
  ProgramOptions opts = codexOptions();
  opts.input = probe;
  ProgramResult r = aq::testing::runProgram(
      codex_,
      {"exec", "--json", "--ephemeral", "-s", "read-only", "-C", workspace_, "--skip-git-repo-check", "-c",
       "mcp_servers={}", "-c", "web_search=\"disabled\"", "-c", "model_reasoning_effort=\"low\"",
       "--output-last-message", reply, "-"},
      opts);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(trimmed(*platform::readFile(reply)), "READY");

  // One turn reached the stub, carrying the task, the provider's key and model.
  std::vector<aq::testing::ModelRequest> turns = model_.turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(trimmed(turns[0].prompt), probe);
  EXPECT_EQ(turns[0].authorization, std::string("Bearer ") + StubModelServer::kKey);
  EXPECT_EQ(turns[0].model, StubModelServer::kModel);
  EXPECT_EQ(turns[0].answer.text, "READY");

  // Codex's own event lines carry the message and the usage the stub reported.
  bool sawMessage = false, sawUsage = false;
  for (const json::Value& line : jsonLines(r.out)) {
    const std::string type = line.find("type") ? line.find("type")->asString() : "";
    if (type == "item.completed" && line.find("item")->find("type")->asString() == "agent_message") {
      EXPECT_EQ(line.find("item")->find("text")->asString(), "READY");
      sawMessage = true;
    }
    if (type == "turn.completed") {
      const json::Value* usage = line.find("usage");
      ASSERT_NE(usage, nullptr);
      EXPECT_EQ(usage->find("input_tokens")->asInt64(), turns[0].inputTokens);
      EXPECT_EQ(usage->find("output_tokens")->asInt64(), turns[0].outputTokens);
      sawUsage = true;
    }
  }
  EXPECT_TRUE(sawMessage) << r.out;
  EXPECT_TRUE(sawUsage) << r.out;
}

}  // namespace
}  // namespace aq
