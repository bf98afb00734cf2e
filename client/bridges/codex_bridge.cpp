/*
 * Builds an open bridge from its parts and runs one from start to final health record. The command
 * entry picks the cancel token and the clock, then hands over to the context version, which
 * creates the health record, lets a BridgeRun start, loop and shut down, and writes the outcome
 * last. One status travels through all these steps and is what the caller gets back.
 */
#include "client/bridges/codex_bridge.h"

#include <utility>

#include "client/bridges/bridge_run.h"
#include "client/bridges/health_reporter.h"
#include "client/platform/env.h"
#include "client/platform/signals.h"

namespace aq::bridges {

const ErrorIdentity kErrBridgeLockHeld{"another DOD or Codex bridge already owns this profile"};
const ErrorIdentity kErrNotTheProfileAgent{"profile is not the authenticated Agent"};
const ErrorIdentity kErrOrganizationDiffers{"authenticated organization differs from the private profile"};
const ErrorIdentity kErrSelectedConversationUnavailable{"selected conversation is unavailable to this Agent"};

// Members are initialised in declaration order, whatever the order written here. Each part takes
// references to earlier members, so moving a declaration in the class could hand a part something
// not yet constructed.
CodexBridge::CodexBridge(Client client, CodexLedger ledger, Clock& clock)
    : client_(std::move(client)),
      ledger_(std::move(ledger)),
      runtime_(clock),
      conversations_(client_, ledger_),
      codex_(client_, ledger_, conversations_, runtime_),
      readiness_(client_, ledger_, codex_, runtime_),
      loop_(client_, ledger_, conversations_, codex_, readiness_, runtime_) {}

Result<std::unique_ptr<CodexBridge>> CodexBridge::open(Client client, std::string profileDir, StatusWriter writer,
                                                       CodexBridgeOptions options, Clock& clock) {
  // The client is passed on without a move, as the constructor call below still needs it.
  AQ_ASSIGN(CodexLedger ledger,
            CodexLedger::open(client, std::move(profileDir), std::move(writer), std::move(options)));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CodexBridge>(new CodexBridge(std::move(client), std::move(ledger), clock));
}

Status runCodexBridgeContext(const std::shared_ptr<CancelToken>& ctx, const Client& client,
                             const std::string& profileDir, const std::string& profileName,
                             const std::map<std::string, std::string>& flags,
                             std::chrono::nanoseconds presenceInterval, std::ostream& out,
                             std::chrono::nanoseconds passInterval, Clock& clock, const CodexBridgeSeams& seams) {
  AQ_ASSIGN(std::unique_ptr<BridgeHealth> health, BridgeHealth::create(clock));
  Status result;
  {
    // The inner scope destroys the run, and all it holds, before the health record is finished
    // below.
    BridgeRun run(ctx, health.get(), out, presenceInterval, passInterval, clock, seams);
    result = run.start(client, profileDir, profileName, flags);
    // startFailure has the last word on a failed start: it may turn the failure into success, and
    // serving() then keeps the pass loop from running on a bridge that never came up.
    if (!result.ok()) result = run.startFailure(ctx, result);
    if (result.ok() && run.serving()) result = run.passLoop();
    run.shutDown();
  }
  // Last of all, so that the final record follows every other write.
  if (health) health->finish(result);
  return result;
}

Status runCodexBridge(const Client& client, const std::string& profileDir, const std::string& profileName,
                      const std::map<std::string, std::string>& flags, std::ostream& out,
                      Clock* supervisedClock) {
  std::shared_ptr<CancelToken> interrupt = platform::interruptToken();
  const bool supervised = !platform::getEnvOr(std::string(kEnvSupervisorHealthFile)).empty();
  Clock& clock = supervised && supervisedClock != nullptr ? *supervisedClock : systemClock();
  Status result = runCodexBridgeContext(interrupt, client, profileDir, profileName, flags, kPresenceInterval, out,
                                        kPassInterval, clock);
  platform::restoreDefaultSignals();
  return result;
}

}  // namespace aq::bridges
