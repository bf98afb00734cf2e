/*
 * Runs the setup command from argument words to printed line against a local test server. The
 * fixture's command() parses the words and returns either the output or the error, and the
 * server's recorded requests show whether an enrolment took place. Several tests call command()
 * more than once on the same dir_, because an enrolment stored there by one run changes what the
 * next run does. A test that needs an unenrolled start later on points dir_ into a fresh temporary
 * directory.
 */
#include "client/app/setup_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/core/identity.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/setup_fixtures.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::kAgentToken;
using aq::testing::member;
using aq::testing::parsed;
using aq::testing::ReceivedRequest;
using aq::testing::Reply;
using aq::testing::ScopedEnv;
using aq::testing::SetupTest;
using aq::testing::TempDir;

class SetupCommandTest : public SetupTest {
 protected:
  // Puts "setup" in front of the given words and runs the command for the profile "default" on the
  // current dir_. A failure comes back as the error, after a check that nothing was written first,
  // so each test of a failing run covers that rule as well.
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

  // Keeps an invitation in the environment of whoever runs the tests from reaching a case. A test
  // that wants one sets its own on top.
  ScopedEnv noInvite_{kInviteEnvVar, std::nullopt};
};

TEST_F(SetupCommandTest, PrintsOneLineWithTheRefreshedIdentity) {
  // The white space on both sides must be gone from the token that is sent.
  ScopedEnv invite(kInviteEnvVar, " \n invite-env \t\n");
  auto out = command({});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(lastInvitation(), "invite-env");
  // Needed before the next check: for an empty string find() gives npos and size() - 1 wraps to
  // the same value, so the two would compare equal.
  ASSERT_FALSE(out->empty());
  // find() gives the first newline, so its being the last byte means the output is exactly one
  // line.
  EXPECT_EQ(out->find('\n'), out->size() - 1);
  EXPECT_EQ(out->find(kAgentToken), std::string::npos);
  json::Value line = parsed(*out);

  std::vector<std::string> keys;
  for (const auto& m : line.members()) keys.push_back(m.key);
  // The comparison covers order as well as names: the top-level keys come out alphabetically, and
  // a new key has to be added here in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "conversation_id", "employee_guidelines", "enrolled",
                                            "identity_context", "leader_context", "mcp", "org",
                                            "profile", "self_test_note", "self_test_required",
                                            "user"}));
  EXPECT_TRUE(line.find("enrolled")->asBool());
  EXPECT_EQ(member(line, "agent"), "generic");
  EXPECT_EQ(member(line, "profile"), "default");
  EXPECT_EQ(member(line, "conversation_id"), "conv-1");
  EXPECT_TRUE(line.find("self_test_required")->asBool());
  // Pins the length of the note, so rewording it usually means changing this number too.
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
  // The leader context appears twice in the line: lifted to the top level here, and still inside
  // the guidelines record, whose context key is checked below.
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
  // Byte equality means the line may hold nothing that varies between runs, such as a time or a
  // fresh id.
  EXPECT_EQ(*again, *out);
}

TEST_F(SetupCommandTest, AgentWord) {
  ScopedEnv invite(kInviteEnvVar, "invite-1");
  auto bad = command({"--agent", "claude"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "--agent must be generic, dod or codex");
  // The agent word is checked before anything else happens: no request is sent and no profile
  // directory is made.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(platform::isRealDirectory(dir_));

  // The DOD patch comes under its own key, from the same flags.
  TempDir fresh;
  // A new directory, so the next run has to enrol before it reaches the DOD options.
  dir_ = fresh.sub("profiles/default");
  auto refused = command({"--agent", "dod", "--mode", "MCP"});
  ASSERT_FALSE(refused.ok());
  // The mode is compared with case, so "MCP" is refused, and only after enrolment has been stored.
  EXPECT_EQ(refused.error().message(), "mode must be mcp or bridge");
  // The enrolment stands, and the next run goes on from it.
  EXPECT_TRUE(requireProfile(dir_).ok());
  // The count is taken after the refused run, so an equal count below shows that the second run
  // reused the stored enrolment.
  const std::size_t enrolled = enrolments().size();
  auto dod = command({"--agent", "dod", "--dod-workspace", fresh.path()});
  ASSERT_TRUE(dod.ok()) << dod.error().message();
  EXPECT_EQ(enrolments().size(), enrolled);
  json::Value line = parsed(*dod);
  EXPECT_EQ(member(line, "agent"), "dod");
  const json::Value* doc = line.find("dod");
  ASSERT_NE(doc, nullptr);
  // The patch file is written into the directory given by --dod-workspace, and the record reports
  // its full path.
  const std::string path = fresh.sub("agent-quorvel.default.mcp.patch.yml");
  EXPECT_EQ(member(*doc, "path"), path);
  EXPECT_TRUE(platform::isRegularFile(path));
  EXPECT_EQ(dod->find(kAgentToken), std::string::npos);
}

TEST_F(SetupCommandTest, CodexAgentCarriesTheCodexRecord) {
  ScopedEnv invite(kInviteEnvVar, "invite-1");
  // An empty PATH keeps a Codex installed on the test machine from being found, which the second
  // run below depends on.
  ScopedEnv path("PATH", "");
  // A Codex that cannot be used ends the command; the enrolment stands.
  aq::testing::writeFileOrDie(home_.sub("codex"), "#!/bin/sh\n");
  auto refused = command({"--agent", "codex", "--codex-path", home_.sub("codex")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "--codex-path must resolve to a native Codex executable; shell wrappers are not executed");
  EXPECT_TRUE(requireProfile(dir_).ok());

  // Without --codex-path, finding no Codex is not an error: the record is still printed, with
  // codex_available and installed both false.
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
  // The variable holds "invite-env" throughout, so this also shows that the file wins over it.
  EXPECT_EQ(lastInvitation(), token);

  TempDir fresh;
  dir_ = fresh.sub("profiles/default");
  server_.clearRequests();
  // One more space makes 4097 bytes. The trimmed token would be the same as before, so the refusal
  // shows that the limit applies to the file as it stands, ahead of trimming.
  aq::testing::writeFileOrDie(path, "  " + token + "\r\n\n\n ");
  auto big = command({"--invite-file", path});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "invitation file is too large");
  EXPECT_TRUE(server_.requests().empty());

  // The variable is still set here, yet a missing file is an error: once --invite-file is given
  // there is no falling back to the environment.
  auto missing = command({"--invite-file", home_.sub("nope.txt")});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().message();
  EXPECT_FALSE(platform::isRegularFile(dir_ + "/profile.json"));

  // A file holding only white space is no invitation at all.
  aq::testing::writeFileOrDie(path, " \n");
  // The same holds for a blank file, although the message names both sources.
  auto blank = command({"--invite-file", path});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "use --invite-file or AGENT_QUORVEL_INVITE for the invitation");
}

TEST_F(SetupCommandTest, FailuresAfterEnrolmentKeepIt) {
  ScopedEnv invite(kInviteEnvVar, "invite-1");
  // The guidelines are made out for user-2 while the served identity is user-1, so the two
  // disagree on the employee.
  json::Value doc = aq::testing::validGuidelines("user-2", "org-1");
  aq::testing::serveIdentity(server_, parsed(R"({"id":"user-1","org_id":"org-1"})"),
                             parsed(R"({"id":"org-1"})"), doc);
  auto mismatch = command({});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "employee guidelines context differs from the current authenticated employee or organization");
  EXPECT_TRUE(requireProfile(dir_).ok());

  // The profile is enrolled by now, so this run goes straight to the identity request. The message
  // is built from the HTTP status and the code inside the error body.
  server_.on("GET", "/v1/me", [](const ReceivedRequest&) {
    return Reply::json(403, R"({"error":{"code":"forbidden"}})");
  });
  auto me = command({});
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().message(), "API 403: forbidden");
}

}  // namespace
}  // namespace aq
