// Running `codex exec` for the Codex bridge: the launch that every kind of
// run (business, private self-test, readiness probe) shares, and CodexRunner,
// which turns one batch of messages into a reply. The message loop drives
// the business runs, the readiness checks (codex_readiness.h) the private
// self-test and the probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/bridges/bridge_options.h"
#include "client/bridges/bridge_runtime.h"
#include "client/bridges/bridge_state.h"
#include "client/bridges/conversation_access.h"
#include "client/core/api_client.h"

namespace aq {
struct EmployeeGuidelines;
}

namespace aq::bridges {

// Before launch (each comes back inside codexPreflightError).
extern const ErrorIdentity kErrNoBatchMessages;           // "no accumulated messages to execute"
extern const ErrorIdentity kErrSessionEmployeeDiffers;    // "authenticated employee differs from this bridge session"
extern const ErrorIdentity kErrSessionOrgDiffers;         // "authenticated organization differs from this bridge session"
extern const ErrorIdentity kErrConversationUnavailable;   // "current conversation is unavailable to this employee"
extern const ErrorIdentity kErrCreateReplyArchive;        // "cannot create private Codex reply archive"
// The MCP override.
extern const ErrorIdentity kErrInvalidBridgeMCPProfile;   // "invalid bridge MCP profile"
extern const ErrorIdentity kErrResolveNativeClient;       // "cannot resolve native client for feedback MCP"
extern const ErrorIdentity kErrResolvePrivateProfile;     // "cannot resolve private profile for feedback MCP"
// After launch.
extern const ErrorIdentity kErrCodexIncomplete;           // "Codex execution did not complete"
extern const ErrorIdentity kErrCodexNoUsage;              // "Codex completed without reporting task token usage"
extern const ErrorIdentity kErrInvalidReplyArchive;       // "invalid Codex reply archive"
extern const ErrorIdentity kErrReplyUnavailable;          // "Codex reply unavailable"
extern const ErrorIdentity kErrPersistReply;              // "cannot persist Codex reply"
extern const ErrorIdentity kErrReadReply;                 // "cannot read Codex reply"
extern const ErrorIdentity kErrPrivateReplyRequired;      // "private self-test requires its exact nonempty response"

// How long the child's output is still read once its run has ended.
inline constexpr std::chrono::seconds kCodexOutputWait{5};
// A reply archive is read up to one byte beyond this, to see that it is larger.
inline constexpr std::size_t kReplyArchiveLimit = 8u * 1024 * 1024;

// One `codex exec` child.
struct CodexLaunch {
  std::vector<std::string> args;
  std::string input;
  std::chrono::nanoseconds timeout{0};
  // Null: the standard output is discarded.
  std::function<void(std::string_view)> output;
  // Set: called with the child's identifier before it runs anything; a
  // failure gives the run up before Codex starts.
  std::function<Status(int pid)> started;
};

struct CodexLaunchResult {
  bool completed = false;  // started and exited with status 0
  bool timedOut = false;   // the run's deadline ended it
};

// Runs opts.Executable in the workspace with env, in a process group of its
// own that ends with this process (a kill of the bridge included), its
// standard error discarded. The run's deadline is measured on clock
// (and never later than on the system's), and the child's whole group is
// killed when ctx ends or the deadline passes; its output is then read for at
// most kCodexOutputWait.
CodexLaunchResult launchCodex(const CodexBridgeOptions& opts, const std::vector<std::string>& env, Clock& clock,
                              const std::shared_ptr<CancelToken>& ctx, const CodexLaunch& launch);

// One `codex exec` run for a batch, business or private (the self-test
// challenge): checks who runs and where, writes the task, records the run
// in the ledger before launch and reads the reply archive after it.
class CodexRunner {
 public:
  CodexRunner(Client& client, CodexLedger& ledger, BridgeConversations& conversations, const BridgeRuntime& runtime)
      : client_(client), ledger_(ledger), conversations_(conversations), runtime_(runtime) {}
  CodexRunner(const CodexRunner&) = delete;
  CodexRunner& operator=(const CodexRunner&) = delete;

  // An empty reply is silence; failures before launch are preflight errors.
  Result<std::string> executeModeBatch(const std::shared_ptr<CancelToken>& ctx,
                                       const std::vector<CodexBridgeMessage>& messages, bool privateRun);
  // The -c value that defines the profile's MCP server for one run.
  Result<std::string> feedbackMCPOverride(bool privateRun) const;
  // The child's environment: ours without the client's own variables.
  std::vector<std::string> codexEnvironment() const;

 private:
  // What a run is given, once every check before launch has passed.
  struct Task {
    std::vector<std::string> args;
    std::string input;
  };
  // What the business checks leave: the conversation's kind, or the notice
  // that answers the batch instead of a run.
  struct Admission {
    std::string kind;
    std::optional<std::string> notice;
  };

  Result<EmployeeGuidelines> confirmIdentity();
  Result<Admission> admitBusinessRun(const CodexBridgeMessage& first);
  Status createReplyArchive(const std::string& archive);
  std::string taskInput(const std::vector<CodexBridgeMessage>& messages, const std::string& kind,
                        const EmployeeGuidelines& guidelines, bool privateRun);
  std::vector<std::string> codexArgs(const std::vector<CodexBridgeMessage>& messages, const std::string& mcpOverride,
                                     const std::string& archive, bool privateRun) const;
  Status recordLaunch(const std::vector<CodexBridgeMessage>& messages, bool privateRun);
  Status recordProcess(const CodexBridgeMessage& first, int pid);
  Result<std::string> launch(const std::shared_ptr<CancelToken>& ctx, const CodexBridgeMessage& first, Task task,
                             const std::string& archive, bool privateRun);

  Client& client_;
  CodexLedger& ledger_;
  BridgeConversations& conversations_;
  const BridgeRuntime& runtime_;
};

}  // namespace aq::bridges
