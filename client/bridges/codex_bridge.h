// The `codex-bridge` run mode: the bridge starts in a fixed order, runs its
// presence and update loops (and, under a supervisor, the health writer and
// the receiver), drives the message loop every pass interval and decides after
// each pass whether it goes on, retries or ends.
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
#include "client/bridges/bridge_state.h"
#include "client/core/api_client.h"

namespace aq::bridges {

inline constexpr std::chrono::seconds kPresenceInterval{30};
inline constexpr std::chrono::seconds kPassInterval{2};
inline constexpr std::chrono::seconds kUpdateCheckEvery{60};

extern const ErrorIdentity kErrBridgeLockHeld;         // "another DOD or Codex bridge already owns this profile"
extern const ErrorIdentity kErrNotTheProfileAgent;     // "profile is not the authenticated Agent"
extern const ErrorIdentity kErrOrganizationDiffers;    // "authenticated organization differs from the private profile"
extern const ErrorIdentity kErrSelectedConversationUnavailable;  // "selected conversation is unavailable to this Agent"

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
// follows the supervisor's test clock when one is set.
Status runCodexBridge(const Client& client, const std::string& profileDir, const std::string& profileName,
                      const std::map<std::string, std::string>& flags, std::ostream& out);

// The bridge until ctx ends (no error) or its exit policy ends it (the error).
// Every thread it starts is joined before it returns.
Status runCodexBridgeContext(const std::shared_ptr<CancelToken>& ctx, const Client& client,
                             const std::string& profileDir, const std::string& profileName,
                             const std::map<std::string, std::string>& flags,
                             std::chrono::nanoseconds presenceInterval, std::ostream& out,
                             std::chrono::nanoseconds passInterval, Clock& clock = systemClock(),
                             const CodexBridgeSeams& seams = {});

}  // namespace aq::bridges
