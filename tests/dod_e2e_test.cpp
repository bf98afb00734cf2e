// dod-config of the built executable, placed in a scratch directory with the
// DOD bridge plug-in beside it, for an enrolled profile and a temporary DOD
// workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/base/json.h"
#include "client/platform/paths.h"
#include "testing/support/links.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/voice_fixtures.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::readOrEmpty;

// Runs dod-config from a private copy of the program and compares its printed JSON, its patch file
// and its refusals with exact expectations. Setup installs the copy and enrols one profile; each
// test then makes its own workspaces and goes through one helper that also checks that the
// profile's token stays out of both output streams. Workspaces matter because a patch file already
// there with other content is refused, so runs expected to differ must not share one. The
// executable's location matters too, since it ends up inside the generated patch.
const std::string kToken = "agent-token-dod-4a7e";

// Text that does not parse gives a default Value instead of dereferencing a failed result.
json::Value parseOr(const std::string& text) {
  auto v = json::parse(text);
  return v.ok() ? *v : json::Value();
}

class DodCliTest : public ::testing::Test {
 protected:
  // The space in "client dir" reaches the plug-in's URL, where the first test expects it as %20.
  void SetUp() override {
    exe_ = installExecutable(tmp_.sub("client dir/bin"));
    enrol("dod", "conv-1");
  }

  // A copy of the program with the plug-in beside it; the plug-in is found
  // beside the executable, so each copy brings its own.
  std::string installExecutable(const std::string& binDir) {
    // Creates binDir and its dod child in one call, so the writes that follow have a directory to
    // go to.
    fs::create_directories(platform::joinPath(binDir, "dod"));
    aq::testing::writeFileOrDie(platform::joinPath(binDir, "dod/plugin.mjs"), "export default {};\n");
    const std::string exe = platform::joinPath(binDir, "agent-quorvel");
    std::error_code ec;
#ifndef _WIN32
    // Not on Windows: a link to the file another test is running could not be
    // removed while it runs, and the scratch directory would stay behind.
    fs::create_hard_link(AQ_EXECUTABLE, exe, ec);
    // Guards the copy below: a hard link can fail, for example when the scratch directory is on
    // another file system. On Windows the preprocessor drops this condition and the copy is
    // unconditional.
    if (ec)
#endif
      fs::copy_file(AQ_EXECUTABLE, exe);
    return exe;
  }

  // Writes the profile file directly, without contacting a server. An empty conversation leaves
  // the conversation_id key out altogether instead of writing an empty string. The token goes in
  // so that dod() has something real to search the output for.
  void enrol(const std::string& name, const std::string& conversation) {
    const std::string dir = platform::joinPath(home_, "profiles/" + name);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    std::ofstream(platform::joinPath(dir, "profile.json"))
        << R"({"server_url":"https://svc.example","agent_token":")" << kToken
        << R"(","device_id":"device-1","instance_id":"instance-1","machine_name":"host")"
        << (conversation.empty() ? "" : R"(,"conversation_id":")" + conversation + "\"") << "}\n";
  }

  // An empty exe means the copy installed by SetUp; another path runs that copy against the same
  // home. The token checks are EXPECTs, so the caller still gets the result and can examine it.
  ProgramResult dod(std::vector<std::string> args, const std::string& exe = {}) {
    args.insert(args.begin(), "dod-config");
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home_;
    ProgramResult r = aq::testing::runProgram(exe.empty() ? exe_ : exe, args, o);
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
    return r;
  }

  std::string workspace(const std::string& name) {
    const std::string ws = tmp_.sub("ws-" + name);
    fs::create_directories(ws);
    return ws;
  }

  // Must stay ahead of home_, whose initialiser uses it.
  aq::testing::TempDir tmp_;
  std::string home_ = tmp_.sub("home");
  std::string exe_;
};

TEST_F(DodCliTest, BridgeModeDocumentAndItsPatchFile) {
  const std::string ws = workspace("bridge");
  ProgramResult r = dod({"--profile", "dod", "--mode", "bridge", "--dod-workspace", ws, "--provider", "openai",
                         "--model", "gpt-<x>&y"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The first newline is also the last character, so the document is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);

  const std::string profileDir = platform::joinPath(home_, "profiles/dod");
  const std::string path = platform::joinPath(ws, "agent-quorvel.dod.bridge.patch.yml");
  // Paths go into the JSON as strings: a Windows path's backslashes come out escaped.
  auto str = [](const std::string& text) {
    // Uses the JSON writer's own string quoting, so the expected text matches on platforms whose
    // paths contain backslashes.
    std::string out;
    json::writeString(out, text, false);
    return out;
  };
  std::string pluginURL = tmp_.path();
  for (char& c : pluginURL) {
    if (c == '\\') c = '/';
  }
  if (pluginURL.front() != '/') pluginURL = "/" + pluginURL;  // a drive letter
  pluginURL = "file://" + pluginURL + "/client%20dir/bin/dod/plugin.mjs";
  const std::string diagnostics = platform::joinPath(profileDir, "dod-bridge");
  // The patch inserts the bridge entry and disables two headless entries. The one conversation ID
  // comes from the enrolled profile, as no identifier flag was passed. Keys stand in alphabetical
  // order, which the exact comparison below depends on.
  const std::string patch = R"([{"insert":[{"config":{"command":)" + str(exe_) +
                            R"(,"conversation_ids":["conv-1"],"conversation_scope":"all","cwd":)" + str(ws) +
                            R"(,"enabled":true,"home":)" + str(home_) + R"(,"model":"gpt-<x>&y","profile":"dod",)" +
                            R"("provider":"openai","state_directory":)" + str(diagnostics) + R"(},)" +
                            R"("id":"agent-quorvel-bridge-dod","name":)" + str(pluginURL) +
                            R"(}]},{"disabled":true,"id":"headless-startup"},)" +
                            R"({"disabled":true,"id":"headless-runner"}])";
  // Printed compactly with keys in order and nothing escaped.
  EXPECT_EQ(r.out,
            R"({"credentials_note":"DOD headless must have model credentials through its supported environment or )"
            R"(.env configuration. Inheriting a model selection does not inherit desktop saved credentials. )"
            R"(Configure the selected provider locally; never paste keys into chat, this patch, or logs.",)"
            R"("diagnostic_directory":)" +
                str(diagnostics) + R"(,"launch_args":["--profile","headless","--patch",)" + str(path) +
                R"(],"note":"Pass this standalone YAML/JSON patch using dod --profile headless --patch PATH. MCP )"
                R"(exposes tools; bridge defaults to all authorized direct and group conversations, rechecking )"
                R"(current organization membership.","patch":)" +
                patch + R"(,"path":)" + str(path) +
                R"(,"self_test_note":"New profiles run one real host-model message self-test before normal )"
                R"(delivery. Inspect self-test status; waiting_bridge, failed or running is not a passed test."})" +
                "\n");
  // The file holds the same patch as the printed document, but indented by two, with HTML
  // characters escaped and a newline at the end.
  EXPECT_EQ(readOrEmpty(path), json::write(parseOr(patch), json::WriteOptions{true, 2}) + "\n");
  // The comparison above uses the JSON writer to produce its expected text, so the escaped form is
  // also checked literally.
  EXPECT_NE(readOrEmpty(path).find("gpt-\\u003cx\\u003e\\u0026y"), std::string::npos);

  // The same run again prints the same and leaves the file as it was.
  ProgramResult again = dod({"--profile", "dod", "--mode", "bridge", "--dod-workspace", ws, "--provider", "openai",
                             "--model", "gpt-<x>&y"});
  // An existing patch file is accepted when its content is identical; only different content is
  // refused, as the moved-executable test shows.
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, r.out);

  // The MCP patch of the same workspace is a file of its own.
  ProgramResult mcp = dod({"--profile", "dod", "--dod-workspace", ws});
  EXPECT_EQ(mcp.exitCode, 0) << mcp.err;
  EXPECT_TRUE(fs::is_regular_file(platform::joinPath(ws, "agent-quorvel.dod.mcp.patch.yml")));
  // The parsed document is a temporary that dies with the statement, so the returned pointer may
  // be compared with null but not kept or followed.
  EXPECT_EQ(parseOr(r.out).find("self_test_note") != nullptr, true);
  EXPECT_EQ(parseOr(mcp.out).find("self_test_note"), nullptr);
}

TEST_F(DodCliTest, ConversationScopeAndList) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string scope;
    std::string ids;  // JSON
  };
  // Each case gives the expected scope and ID list for its flags. In the third, "a" takes the
  // place of the profile's conv-1, and " b ,a,,b" splits into b, a, an empty item and b; trimming,
  // dropping the empty item and dropping repeats leaves ["a","b"]. Without --conversation-id, as
  // in the second, conv-1 stays at the front and the list is appended.
  const std::vector<Case> cases = {
      {"no identifier flags - all, from the profile", {}, "all", R"(["conv-1"])"},
      {"a list makes it explicit", {"--conversation-ids", "a,b"}, "explicit", R"(["conv-1","a","b"])"},
      {"the first identifier replaces the profile's",
       {"--conversation-id", "a", "--conversation-ids", " b ,a,,b"},
       "explicit",
       R"(["a","b"])"},
      {"a scope given stays", {"--conversation-scope", "all_groups", "--conversation-id", "g"}, "all_groups",
       R"(["g"])"},
      {"direct conversations", {"--conversation-scope", "all_direct"}, "all_direct", R"(["conv-1"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A workspace per case is needed: the patches differ, and a second one in the same directory
    // would be refused as different content.
    std::vector<std::string> args = {"--profile", "dod", "--mode", "bridge", "--dod-workspace", workspace(c.name)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProgramResult r = dod(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Held in a named variable because config below is a reference into it.
    const json::Value doc = parseOr(r.out);
    const json::Value& config = *doc.find("patch")->items()[0].find("insert")->items()[0].find("config");
    EXPECT_EQ(config.find("conversation_scope")->asString(), c.scope);
    // Comparing the written array also fixes the order of the IDs and the absence of duplicates.
    EXPECT_EQ(json::write(*config.find("conversation_ids")), c.ids);
    // Provider and model only when given.
    EXPECT_EQ(config.find("provider"), nullptr);
    EXPECT_EQ(config.find("model"), nullptr);
  }
}

TEST_F(DodCliTest, RefusalsWriteNothing) {
  // Has no conversation of its own, so explicit scope has nothing to fall back on and must be
  // given an ID.
  enrol("lonely", "");
  const std::string ws = workspace("refusals");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each row breaks one rule and expects its exact message. A slash and a length of 201 characters
  // are both invalid IDs, and the upper-case MCP shows that mode names are case-sensitive. The
  // last row names no mode, so the workspace check is seen to apply to MCP as well.
  const std::vector<Case> cases = {
      {{"--profile", "dod", "--mode", "bridge"},
       "bridge mode requires explicit --dod-workspace for agent execution scope"},
      {{"--profile", "dod", "--mode", "bridge", "--dod-workspace", ws, "--conversation-id", "a/b"},
       "invalid conversation ID"},
      {{"--profile", "dod", "--mode", "bridge", "--dod-workspace", ws, "--conversation-ids", std::string(201, 'x')},
       "invalid conversation ID"},
      {{"--profile", "lonely", "--mode", "bridge", "--dod-workspace", ws, "--conversation-scope", "explicit"},
       "bridge requires --conversation-id"},
      {{"--profile", "dod", "--mode", "bridge", "--dod-workspace", ws, "--conversation-scope", "any"},
       "--conversation-scope must be all, explicit, all_direct or all_groups"},
      {{"--profile", "dod", "--mode", "MCP", "--dod-workspace", ws}, "mode must be mcp or bridge"},
      {{"--profile", "dod", "--dod-workspace", ws + "/missing"}, "dod workspace must be an existing directory"},
  };
  for (const Case& c : cases) {
    ProgramResult r = dod(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The cases that name a workspace all point at or below this one, so a single check covers any
  // patch or directory they might have left. It has to come before the next run, which succeeds
  // with the same workspace.
  EXPECT_TRUE(fs::is_empty(ws));

  // A profile without a conversation gets an empty list for scope all.
  ProgramResult all = dod({"--profile", "lonely", "--mode", "bridge", "--dod-workspace", ws});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_NE(all.out.find(R"("conversation_ids":[],"conversation_scope":"all")"), std::string::npos) << all.out;
}

TEST_F(DodCliTest, PluginBesideTheExecutable) {
  const std::string ws = workspace("plugin");
  const std::string plugin = tmp_.sub("client dir/bin/dod/plugin.mjs");
  // A link to an existing plug-in counts; a link to nothing does not.
  fs::rename(plugin, tmp_.sub("plugin.mjs"));
  // The real file has just been moved away, so the link can take its place at the path where the
  // program looks.
  AQ_LINK_OR_SKIP(tmp_.sub("plugin.mjs"), plugin);
  ProgramResult linked = dod({"--profile", "dod", "--mode", "bridge", "--dod-workspace", ws});
  EXPECT_EQ(linked.exitCode, 0) << linked.err;

  // Removing the target leaves the link dangling. The next run gets a fresh workspace, since the
  // successful run above used the first one, and the emptiness check needs a directory nothing has
  // written to.
  fs::remove(tmp_.sub("plugin.mjs"));
  ProgramResult missing = dod({"--profile", "dod", "--mode", "bridge", "--dod-workspace", workspace("none")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "DOD bridge assets missing; unpack the full client ZIP next to the executable\n");
  EXPECT_TRUE(fs::is_empty(tmp_.sub("ws-none")));
}

TEST_F(DodCliTest, MovedExecutableMeetsTheOldPatch) {
  const std::string ws = workspace("moved");
  ProgramResult first = dod({"--profile", "dod", "--mode", "bridge", "--dod-workspace", ws});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string path = platform::joinPath(ws, "agent-quorvel.dod.bridge.patch.yml");
  const std::string content = readOrEmpty(path);

  // The patch records both the executable's path and the plug-in's URL, so identical flags from
  // this second copy produce different content for the same file name.
  const std::string moved = installExecutable(tmp_.sub("elsewhere"));
  ProgramResult r = dod({"--profile", "dod", "--mode", "bridge", "--dod-workspace", ws}, moved);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "dedicated patch already exists with different content; choose another workspace or review it "
            "manually\n");
  // The refusal must leave the earlier patch exactly as the first run wrote it.
  EXPECT_EQ(readOrEmpty(path), content);
}

}  // namespace
}  // namespace aq
