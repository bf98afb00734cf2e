#include "client/bridges/bridge_options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/bridges/codex_executable.h"
#include "testing/fakes/fake_codex.h"
#include "testing/support/links.h"
#include "testing/support/scratch.h"

namespace aq::bridges {
namespace {

using aq::testing::ScopedEnv;
using aq::testing::TempDir;
namespace fs = std::filesystem;

class BridgeOptionsTest : public ::testing::Test {
 protected:
  BridgeOptionsTest() {
    fs::create_directories(tmp_.sub("work/space"));
    fs::create_directories(tmp_.sub("codex-home"));
    // Where the host makes no links the cases take the directory itself, and
    // only the resolving of the link goes untested.
    linkWhy_ = aq::testing::makeLink(tmp_.sub("work/space"), tmp_.sub("linked"), aq::testing::LinkKind::Directory);
    if (!linkWhy_.empty()) workspace_ = tmp_.sub("work/space");
  }

  Client client(const std::string& conversation = "conv-1") const {
    Profile p;
    p.ServerURL = "https://service.example.com";
    p.ConversationID = conversation;
    return *newClient(p);
  }

  // The flags every case starts from: a workspace and a usable Codex.
  std::map<std::string, std::string> base() const {
    return {{"workspace", workspace_}, {"codex-path", aq::testing::fakeCodexPath()}};
  }

  Result<CodexBridgeOptions> parse(std::map<std::string, std::string> changes,
                                   const std::string& profile = "p1",
                                   const std::string& conversation = "conv-1") const {
    std::map<std::string, std::string> flags = base();
    for (auto& [k, v] : changes) flags[k] = v;
    return parseCodexBridgeOptions(client(conversation), profile, flags);
  }

  TempDir tmp_;
  std::string linkWhy_;
  std::string workspace_ = tmp_.sub("linked");
};

TEST_F(BridgeOptionsTest, Defaults) {
  auto o = parse({});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->Workspace, fs::canonical(tmp_.sub("work/space")).string()) << "links resolved";
  EXPECT_EQ(o->Conversation, "conv-1");
  EXPECT_TRUE(o->DefaultConversation);
  EXPECT_EQ(o->ConversationScope, "all");
  EXPECT_EQ(o->ConversationIDs, std::vector<std::string>{"conv-1"});
  EXPECT_EQ(o->Sandbox, "read-only");
  EXPECT_EQ(o->Timeout, std::chrono::seconds(600));
  EXPECT_EQ(o->MergeWindow, std::chrono::milliseconds(4000));
  EXPECT_EQ(o->Model, "");
  EXPECT_EQ(o->CodexHome, "");
  EXPECT_EQ(o->Executable, aq::testing::fakeCodexPath());
  EXPECT_EQ(o->MCPName, "orvane_p1");
  EXPECT_EQ(o->Profile, "p1");
  if (!linkWhy_.empty()) GTEST_SKIP() << "all but the resolving of a linked workspace checked: " << linkWhy_;
}

TEST_F(BridgeOptionsTest, AcceptedValues) {
  auto o = parse({{"conversation-ids", "A, B,conv-1"},
                  {"merge-messages", "false"},
                  {"merge-window-ms", "9000"},
                  {"timeout-seconds", "+3600"},
                  {"sandbox", "workspace-write"},
                  {"model", std::string(200, 'm')},
                  {"codex-home", tmp_.sub("codex-home")}});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->ConversationScope, "explicit") << "a conversation list switches the default scope";
  EXPECT_EQ(o->ConversationIDs, (std::vector<std::string>{"conv-1", "A", "B"}));
  EXPECT_EQ(o->MergeWindow, std::chrono::milliseconds(0));
  EXPECT_EQ(o->Timeout, std::chrono::seconds(3600));
  EXPECT_EQ(o->CodexHome, fs::canonical(tmp_.sub("codex-home")).string());

  auto explicitPrimary = parse({{"conversation-id", "c9"}, {"merge-window-ms", "0"},
                                {"conversation-scope", "all_direct"}}, "p1", "");
  ASSERT_TRUE(explicitPrimary.ok()) << explicitPrimary.error().message();
  EXPECT_EQ(explicitPrimary->Conversation, "c9");
  EXPECT_FALSE(explicitPrimary->DefaultConversation);
  EXPECT_EQ(explicitPrimary->ConversationScope, "all_direct");
  EXPECT_EQ(explicitPrimary->MergeWindow, std::chrono::milliseconds(0));

  auto empties = parse({{"sandbox", ""}, {"timeout-seconds", ""}, {"model", ""}});
  ASSERT_TRUE(empties.ok()) << "an empty value counts as absent";
  EXPECT_EQ(empties->Sandbox, "read-only");
}

TEST_F(BridgeOptionsTest, RefusalsBeforeAnythingStarts) {
  struct Case {
    std::map<std::string, std::string> flags;
    std::string message;
    std::string profile = "p1";
    std::string conversation = "conv-1";
  };
  const std::string noCodex = "--codex-path must resolve to a native Codex executable; shell wrappers are not executed";
  aq::testing::writeFileOrDie(tmp_.sub("file"), "x");
  const Case cases[] = {
      {{{"conversation-scope", "everything"}}, "--conversation-scope must be all, explicit or all_direct"},
      {{{"conversation-scope", "all_groups"}}, "--conversation-scope must be all, explicit or all_direct"},
      {{}, "invalid profile", "bad profile"},
      {{{"workspace", ""}}, "codex-bridge requires --workspace"},
      {{{"workspace", tmp_.sub("missing")}}, "workspace must be an existing directory"},
      {{{"workspace", tmp_.sub("file")}}, "workspace must be an existing directory"},
      {{{"sandbox", "full"}}, "--sandbox must be read-only, workspace-write or danger-full-access"},
      {{}, "profile has no administrator conversation; select --conversation-id explicitly", "p1", ""},
      {{{"conversation-id", std::string(201, 'c')}}, "invalid conversation ID"},
      {{{"conversation-id", "a/b"}}, "invalid conversation ID"},
      {{}, "invalid conversation ID", "p1", "a\\b"},
      {{{"conversation-ids", "ok,bad/id"}}, "invalid conversation ID"},
      {{{"timeout-seconds", "0"}}, "--timeout-seconds must be 1..3600"},
      {{{"timeout-seconds", "3601"}}, "--timeout-seconds must be 1..3600"},
      {{{"timeout-seconds", "abc"}}, "--timeout-seconds must be 1..3600"},
      {{{"timeout-seconds", " 5"}}, "--timeout-seconds must be 1..3600"},
      {{{"timeout-seconds", "99999999999999999999999"}}, "--timeout-seconds must be 1..3600"},
      {{{"merge-window-ms", "60001"}}, "--merge-window-ms must be 0..60000"},
      {{{"merge-window-ms", "-1"}}, "--merge-window-ms must be 0..60000"},
      {{{"merge-messages", "yes"}}, "--merge-messages must be true or false"},
      {{{"model", std::string(201, 'm')}}, "invalid model name"},
      {{{"model", std::string("gpt\0x", 5)}}, "invalid model name"},
      {{{"model", "a\nb"}}, "invalid model name"},
      {{{"codex-home", "relative/home"}}, "--codex-home must be an absolute existing directory"},
      {{{"codex-home", tmp_.sub("missing")}}, "--codex-home must be an absolute existing directory"},
      {{{"codex-home", tmp_.sub("file")}}, "--codex-home must be an absolute existing directory"},
      {{{"codex-path", tmp_.sub("file")}}, noCodex},
      {{{"codex-path", "codex\n"}}, "invalid Codex executable path"},
  };
  for (const Case& c : cases) {
    auto o = parse(c.flags, c.profile, c.conversation);
    ASSERT_FALSE(o.ok()) << c.message;
    EXPECT_EQ(o.error().message(), c.message);
  }
  // The first failure in the fixed order is the one reported.
  auto both = parse({{"timeout-seconds", "0"}, {"sandbox", "bad"}});
  EXPECT_EQ(both.error().message(), "--sandbox must be read-only, workspace-write or danger-full-access");
}

}  // namespace
}  // namespace aq::bridges
