// A Codex bridge wired to the local service and the fake Codex, for tests of
// its runs: an enrolled agent, its direct conversation, a workspace and a
// Codex home of the fake's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/bridges/codex_bridge.h"
#include "client/core/profile.h"
#include "testing/fakes/fake_codex.h"
#include "testing/local_service/local_service.h"
#include "testing/support/scratch.h"

namespace aq::testing {

// An agent enrolled with a fresh invitation: its profile (credentials and
// identity) and the direct conversation it got.
struct EnrolledAgent {
  Profile profile;
  std::string conversation;
};
EnrolledAgent enrolAgent(LocalService& service);

class CodexBridgeHarness {
 public:
  CodexBridgeHarness();

  LocalService& service() { return service_; }
  const FakeCodexHome& codex() const { return codex_; }
  const std::string& conversation() const { return conversation_; }
  const std::string& profileDir() const { return profileDir_; }
  const std::string& workspace() const { return workspace_; }
  // What later bridges are opened with (a test may change it first).
  Profile& profile() { return profile_; }

  // Options of a bridge of the profile "p1" on the agent's direct
  // conversation, running the fake Codex with its home set.
  bridges::CodexBridgeOptions options(const std::string& sandbox = "workspace-write") const;
  // Opens the bridge; its status lines are collected in statusLines.
  Result<std::unique_ptr<bridges::CodexBridge>> open(const bridges::CodexBridgeOptions& options,
                                                     Clock& clock = systemClock());
  // A human message posted to the agent's conversation, as the bridge reads it.
  bridges::CodexBridgeMessage post(const std::string& text);

  std::vector<std::string> statusLines;

 private:
  LocalService service_;
  TempDir dir_;
  std::string profileDir_;
  std::string workspace_;
  FakeCodexHome codex_;
  Profile profile_;
  std::string conversation_;
};

// The strings of a JSON array.
std::vector<std::string> jsonStrings(const json::Value& list);
// The task payload a fake Codex call was given: the last line of its input.
json::Value payloadOfCall(const json::Value& call);

// Tests of one bridge at a time on a harness.
class CodexBridgeTest : public ::testing::Test {
 protected:
  // Opens (or reopens) the bridge; earlier status lines are forgotten.
  bridges::CodexBridge& open(const bridges::CodexBridgeOptions& options, Clock& clock = systemClock());
  bridges::CodexBridge& open() { return open(h_.options()); }

  CodexBridgeHarness h_;
  std::unique_ptr<bridges::CodexBridge> bridge_;
  std::shared_ptr<CancelToken> ctx_ = std::make_shared<CancelToken>();
};

}  // namespace aq::testing
