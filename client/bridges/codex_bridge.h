// The Codex bridge and the `codex-bridge` command that runs it.
//
// CodexBridge is an open bridge: its files (CodexLedger, bridge_state.h),
// the conversations it may serve (BridgeConversations, conversation_access.h),
// its Codex runs (CodexRunner, codex_execution.h), the model's readiness
// (ModelReadiness, codex_readiness.h) and the message loop (MessageLoop,
// message_loop.h), wired to one client and one runtime. It drives nothing
// itself: BridgeRun (bridge_run.h), which runCodexBridgeContext starts, opens
// it, drives its start-up checks and then one message-loop pass after another.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/bridges/bridge_runtime.h"
#include "client/bridges/bridge_state.h"
#include "client/bridges/codex_execution.h"
#include "client/bridges/codex_readiness.h"
#include "client/bridges/conversation_access.h"
#include "client/bridges/message_loop.h"
#include "client/core/api_client.h"

namespace aq::bridges {

inline constexpr std::chrono::seconds kPresenceInterval{30};
inline constexpr std::chrono::seconds kPassInterval{2};
inline constexpr std::chrono::seconds kUpdateCheckEvery{60};

extern const ErrorIdentity kErrBridgeLockHeld;         // "another DOD or Codex bridge already owns this profile"
extern const ErrorIdentity kErrNotTheProfileAgent;     // "profile is not the authenticated Agent"
extern const ErrorIdentity kErrOrganizationDiffers;    // "authenticated organization differs from the private profile"
extern const ErrorIdentity kErrSelectedConversationUnavailable;  // "selected conversation is unavailable to this Agent"

class CodexBridge {
 public:
  // Opens the ledger and the primary conversation's state (CodexLedger::open)
  // and wires the parts to them. Waits and deadlines follow clock.
  static Result<std::unique_ptr<CodexBridge>> open(Client client, std::string profileDir, StatusWriter writer,
                                                   CodexBridgeOptions options, Clock& clock = systemClock());
  CodexBridge(const CodexBridge&) = delete;
  CodexBridge& operator=(const CodexBridge&) = delete;

  Client& client() { return client_; }
  const Client& client() const { return client_; }
  CodexLedger& ledger() { return ledger_; }
  const CodexLedger& ledger() const { return ledger_; }
  BridgeConversations& conversations() { return conversations_; }
  CodexRunner& codex() { return codex_; }
  ModelReadiness& readiness() { return readiness_; }
  MessageLoop& loop() { return loop_; }
  // The run attaches its health reporter here.
  BridgeRuntime& runtime() { return runtime_; }

 private:
  CodexBridge(Client client, CodexLedger ledger, Clock& clock);

  // The parts hold references to the members declared before them.
  Client client_;
  CodexLedger ledger_;
  BridgeRuntime runtime_;
  BridgeConversations conversations_;
  CodexRunner codex_;
  ModelReadiness readiness_;
  MessageLoop loop_;
};

// What tests may put in place of the bridge's model work; empty members
// leave the bridge's own steps in place.
struct CodexBridgeSeams {
  // Runs once the bridge is open, before anything is asked of the service.
  std::function<void(CodexBridge&)> opened;
  // The start-up self-test and readiness probe.
  std::function<Status(CodexBridge&, const std::shared_ptr<CancelToken>&)> startupModel;
  // One pass of the message loop.
  std::function<Status(CodexBridge&, const std::shared_ptr<CancelToken>&)> pass;
};

// The command: ends on an interrupt (no error then). A supervised bridge
// lives on `supervisedClock` when one is given (the supervisor's, in the test
// build of the program), every other one on the system's.
Status runCodexBridge(const Client& client, const std::string& profileDir, const std::string& profileName,
                      const std::map<std::string, std::string>& flags, std::ostream& out,
                      Clock* supervisedClock = nullptr);

// The bridge until ctx ends (no error) or its exit policy ends it (the error).
// Every thread it starts is joined before it returns.
Status runCodexBridgeContext(const std::shared_ptr<CancelToken>& ctx, const Client& client,
                             const std::string& profileDir, const std::string& profileName,
                             const std::map<std::string, std::string>& flags,
                             std::chrono::nanoseconds presenceInterval, std::ostream& out,
                             std::chrono::nanoseconds passInterval, Clock& clock = systemClock(),
                             const CodexBridgeSeams& seams = {});

}  // namespace aq::bridges
