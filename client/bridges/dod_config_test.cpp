/*
 * Pins down the text the DOD configuration code produces: identifier lists, server names, file
 * URLs and the patch document. The list, name and URL tests are plain input and output tables. The
 * patch tests share a fixture that builds a scratch home, profile and workspace, and compare the
 * returned document with an expected one assembled from the same paths. Several of them also look
 * at the workspace afterwards, because a refused run must leave nothing behind and a repeated one
 * must not touch the file.
 */
#include "client/bridges/dod_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "client/base/crypto.h"
#include "client/base/json.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/voice_fixtures.h"

namespace aq::bridges {
namespace {

TEST(ExplicitConversationIDsTest, BuildsTheList) {
  struct Case {
    std::string first, list;
    std::vector<std::string> want;
  };
  // In the fourth row the list splits into " c2 ", "\tc3\n", " ", "", "c1" and "c2": the first two
  // are trimmed and kept, the two blank ones skipped and the last two dropped as repeats.
  // Comparison is case-sensitive, so C1 and c1 both stay. Trimming covers Unicode spaces such as
  // U+00A0 and U+3000, and 200 bytes is the longest identifier accepted.
  const Case cases[] = {
      {"", "", {}},
      {"c1", "", {"c1"}},
      {"c1", "c2,c3", {"c1", "c2", "c3"}},
      {" c1 ", " c2 ,\tc3\n, ,,c1,c2", {"c1", "c2", "c3"}},
      {"", "b,a,b", {"b", "a"}},
      {"C1", "c1", {"C1", "c1"}},
      {"c1", "\u00a0c2\u3000", {"c1", "c2"}},
      {"c1", std::string(200, 'x'), {"c1", std::string(200, 'x')}},
  };
  for (const Case& c : cases) {
    auto got = explicitConversationIDs(c.first, c.list);
    ASSERT_TRUE(got.ok()) << c.first << "|" << c.list;
    EXPECT_EQ(*got, c.want) << c.first << "|" << c.list;
  }
}

TEST(ExplicitConversationIDsTest, OneBadIdentifierFailsTheWholeList) {
  // 201 bytes is one over the limit. "ok,a\nb" shows that a good piece ahead of the bad one does
  // not save the list. The NUL case needs its length of 3, or the string would end at the NUL and
  // be the valid "a".
  for (const std::string& list : {std::string(201, 'x'), std::string("a/b"), std::string("a\\b"),
                                  std::string("a\rb"), std::string("ok,a\nb"), std::string("a\0b", 3)}) {
    auto got = explicitConversationIDs("c1", list);
    ASSERT_FALSE(got.ok()) << list;
    EXPECT_TRUE(got.error().is(kErrInvalidConversationID));
    EXPECT_EQ(got.error().message(), "invalid conversation ID");
  }
  // The first argument is held to the same rule as the pieces of the list.
  EXPECT_FALSE(explicitConversationIDs("a/b", "").ok());
}

TEST(DodServerName, PlainWhileItFitsThenShortenedWithADigest) {
  EXPECT_EQ(dodServerName(std::string(22, 'a')), "quorvel_" + std::string(22, 'a'));
  // The prefix takes 8 characters, so a name of 24 gives 32 in all and is still used whole; one of
  // 25 is already shortened.
  EXPECT_EQ(dodServerName(std::string(24, 'b')), "quorvel_" + std::string(24, 'b'));
  for (std::size_t n : {25u, 32u}) {
    const std::string name = "profile-" + std::string(n - 8, 'c');
    const std::string got = dodServerName(name);
    // The shortened form is the prefix (8), the first nine characters of the name, an underscore
    // and 12 hex digits, 30 characters whatever the length of the name. The digest covers the
    // whole name, so long names with the same beginning still get different results.
    EXPECT_EQ(got, "quorvel_profile-c_" + sha256Hex(name).substr(0, 12)) << n;
    EXPECT_EQ(got.size(), 30u);
  }
}

TEST(DodFileURL, LocalDriveAndNetworkPaths) {
  // A drive path gains a leading slash, and the first part of a network path becomes the URL's
  // host, with "/" as the path when nothing follows it. A relative path is written as if it
  // started at the root. Percent-encoding works on UTF-8 bytes, so é becomes %C3%A9.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/agent quorvel/dod/plugin.mjs", "file:///opt/agent%20quorvel/dod/plugin.mjs"},
      {"C:\\Tools\\dod\\plugin.mjs", "file:///C:/Tools/dod/plugin.mjs"},
      {"\\\\server\\share\\dod\\plugin.mjs", "file://server/share/dod/plugin.mjs"},
      {"//server", "file://server/"},
      {"relative/plugin.mjs", "file:///relative/plugin.mjs"},
      {"/a/100%/#?/$&+,:;=@~/(x)!*'.mjs", "file:///a/100%25/%23%3F/$&+,:;=@~/%28x%29%21%2A%27.mjs"},
      {"/\xc3\xa9t\xc3\xa9/p.mjs", "file:///%C3%A9t%C3%A9/p.mjs"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(fileURL(path), url) << path;
}

// A profile under an agent home whose path holds <, > and &, which the
// patch file escapes and the printed document does not.
class DodConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.sub("home <&>");
    // The home lies two levels above the profile directory, and mcpPatch() expects exactly that
    // path in the environment of the launched command.
    dir_ = home_ + "/profiles/" + name_;
    workspace_ = tmp_.sub("workspace");
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(workspace_);
    profile_.ConversationID = "conv-1";
  }

  Result<json::Value> config(std::map<std::string, std::string> flags) {
    return dodConfig(name_, dir_, flags, profile_);
  }
  // The mode is part of the file name, so patches for the two modes can share a workspace.
  std::string patchPath(const std::string& mode) const {
    return workspace_ + "/agent-quorvel." + name_ + "." + mode + ".patch.yml";
  }
  std::string executable() {
    auto exe = platform::executablePath();
    // EXPECT and not ASSERT, because a fatal assertion can stand only in a function that returns
    // void; on failure the empty string makes the later comparisons fail.
    EXPECT_TRUE(exe.ok());
    return exe.ok() ? *exe : std::string();
  }
  // The MCP-mode patch as the document carries it.
  json::Value mcpPatch() {
    json::Value patch = aq::testing::parsed(
        R"([{"insert":[{"id":"agent-quorvel-dod-1","name":"@deepseek-ai/dod-mcp-client","config":{)"
        R"("serverName":"quorvel_dod-1","transport":"stdio","args":["mcp","--profile","dod-1"],)"
        R"("failOnStartupError":true}}]}])");
    // A reference into patch, so the two values set below land in the returned document. They
    // depend on the test program's location and the scratch home and cannot be part of the
    // literal.
    json::Value& config = *patch.items()[0].find("insert")->items()[0].find("config");
    config.set("command", executable());
    json::Value env = json::Value::object();
    env.set("AGENT_QUORVEL_HOME", home_);
    config.set("env", env);
    return patch;
  }

  aq::testing::TempDir tmp_;
  const std::string name_ = "dod-1";
  std::string home_, dir_, workspace_;
  Profile profile_;
};

TEST_F(DodConfigTest, McpModeByDefault) {
  // No mode, an empty mode and "mcp" must all give the same document.
  for (const auto& flags : {std::map<std::string, std::string>{}, {{"mode", ""}}, {{"mode", "mcp"}}}) {
    auto doc = config(flags);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    json::Value want = json::Value::object();
    want.set("patch", mcpPatch());
    want.set("note",
             "Pass this standalone YAML/JSON patch using dod --profile headless --patch PATH. MCP exposes tools; "
             "bridge defaults to all authorized direct and group conversations, rechecking current organization "
             "membership.");
    want.set("credentials_note",
             "DOD headless must have model credentials through its supported environment or .env configuration. "
             "Inheriting a model selection does not inherit desktop saved credentials. Configure the selected "
             "provider locally; never paste keys into chat, this patch, or logs.");
    // No self-test note, no path: nothing but the patch and its two notes.
    EXPECT_EQ(json::write(*doc), json::write(want));
  }
  // Without the dod-workspace flag the patch is only returned, not written.
  EXPECT_TRUE(std::filesystem::is_empty(workspace_));
}

TEST_F(DodConfigTest, ModeAndScopeWordsAreExact) {
  // Words are compared as they stand: neither case nor surrounding blanks are forgiven.
  for (std::string mode : {"MCP", "Bridge", " mcp", "both"}) {
    auto r = config({{"mode", mode}, {"dod-workspace", workspace_}});
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_TRUE(r.error().is(kErrDodMode));
    EXPECT_EQ(r.error().message(), "mode must be mcp or bridge");
  }
  for (std::string scope : {"ALL", "direct", "groups", "explicit "}) {
    auto r = config({{"mode", "bridge"}, {"conversation-scope", scope}});
    ASSERT_FALSE(r.ok()) << scope;
    EXPECT_EQ(r.error().message(), "--conversation-scope must be all, explicit, all_direct or all_groups");
  }
  // The mode cases did name this workspace, so an empty directory shows that the words are checked
  // before anything is written.
  EXPECT_TRUE(std::filesystem::is_empty(workspace_));
}

TEST_F(DodConfigTest, BridgeModeNeedsItsPluginBesideTheExecutable) {
  const std::string plugin = platform::parentPath(executable()) + "/dod/plugin.mjs";
  // The error under test arises only while the plugin is absent, and the place searched is beside
  // the test program, which the test does not control.
  if (std::filesystem::exists(plugin)) GTEST_SKIP() << plugin << " exists beside the test program";
  auto r = config({{"mode", "bridge"}, {"dod-workspace", workspace_}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "DOD bridge assets missing; unpack the full client ZIP next to the executable");
  EXPECT_TRUE(std::filesystem::is_empty(workspace_));
}

TEST_F(DodConfigTest, PatchFileIsCreatedOnceAndComparedOnEveryRun) {
  // The "/./" must vanish from the reported path, and the later run with the plain spelling must
  // find the same file.
  auto first = config({{"dod-workspace", workspace_ + "/./"}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string path = patchPath("mcp");
  EXPECT_EQ(first->find("path")->asString(), path);
  EXPECT_EQ(json::write(*first->find("launch_args")),
            json::write(json::Value::array({"--profile", "headless", "--patch", path})));

  // Indented by two spaces, keys sorted, <, > and & escaped, one final line feed.
  const std::string content = aq::testing::readOrEmpty(path);
  EXPECT_EQ(content, json::write(mcpPatch(), json::WriteOptions{true, 2}) + "\n");
  // These are the <, & and > of the home directory's name, which reaches the patch through the
  // environment entry.
  EXPECT_NE(content.find("\\u003c\\u0026\\u003e"), std::string::npos);
  EXPECT_NE(content.find("\n  {\n    \"insert\": [\n"), std::string::npos) << content;
  EXPECT_EQ(aq::testing::modeOf(path), 0600u);

  // The same run again reuses the file as it is.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto again = config({{"dod-workspace", workspace_}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(json::write(*again), json::write(*first));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An unchanged inode rules out a new file moved into place, an unchanged modification time a
  // rewrite of the old one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Anything else in its place is refused and left alone.
  for (const std::string& other : {content + " ", content.substr(0, content.size() - 1), std::string(),
                                   std::string("[]\n")}) {
    // The variants differ by one extra blank, by a missing final line feed, by being empty and by
    // being another document, so the comparison is byte for byte and an empty file does not count
    // as absent.
    aq::testing::writeFileOrDie(path, other);
    auto r = config({{"dod-workspace", workspace_}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kErrDodPatchDiffers));
    EXPECT_EQ(r.error().message(),
              "dedicated patch already exists with different content; choose another workspace or review it "
              "manually");
    EXPECT_EQ(aq::testing::readOrEmpty(path), other);
  }
  // A directory in its place cannot be read: that is the system's error.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto dirInPlace = config({{"dod-workspace", workspace_}});
  ASSERT_FALSE(dirInPlace.ok());
  EXPECT_FALSE(dirInPlace.error().is(kErrDodPatchDiffers));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(DodConfigTest, WorkspaceMustBeAnExistingDirectory) {
  aq::testing::writeFileOrDie(tmp_.sub("file"), "x");
  std::filesystem::create_symlink(tmp_.sub("file"), tmp_.sub("link-to-file"));
  std::filesystem::create_symlink(tmp_.sub("nowhere"), tmp_.sub("dangling"));
  // Links are judged by what they lead to: one to a file and one to nothing are refused like the
  // file and the missing path themselves.
  for (std::string name : {"missing", "file", "link-to-file", "dangling"}) {
    auto r = config({{"dod-workspace", tmp_.sub(name)}});
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().is(kErrDodWorkspaceNotDirectory)) << name;
    EXPECT_EQ(r.error().message(), "dod workspace must be an existing directory");
  }
  // A refused run neither overwrites the file nor creates the missing directory.
  EXPECT_EQ(aq::testing::readOrEmpty(tmp_.sub("file")), "x");
  EXPECT_FALSE(std::filesystem::exists(tmp_.sub("missing")));

  // A link to a directory is followed.
  std::filesystem::create_directory_symlink(workspace_, tmp_.sub("link-to-workspace"));
  auto r = config({{"dod-workspace", tmp_.sub("link-to-workspace")}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The patch is found under the real workspace path, so the run wrote through the link.
  EXPECT_TRUE(std::filesystem::is_regular_file(patchPath("mcp")));
}

}  // namespace
}  // namespace aq::bridges
