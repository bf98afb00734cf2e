// Running `codex exec` for the Codex bridge: the refusals of a run, and the
// launch that every kind of run (business, private self-test, readiness
// probe) shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/bridges/bridge_options.h"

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

// The readiness probe and the start-up self-test.
extern const ErrorIdentity kErrReadinessEmployeeDiffers;  // "authenticated employee differs from bridge readiness check"
extern const ErrorIdentity kErrPrepareReadinessCheck;     // "cannot prepare private model readiness check"
extern const ErrorIdentity kErrReadinessResponse;         // "Codex model readiness response is invalid"
extern const ErrorIdentity kErrSelfTestHostReply;         // "接入自测停在宿主回复：Codex 未正常完成。..."

// The probe runs at most this long, and its answer may hold this many bytes.
inline constexpr std::chrono::seconds kReadinessProbeLimit{90};
inline constexpr std::size_t kReadinessAnswerLimit = 128;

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
};

struct CodexLaunchResult {
  bool completed = false;  // started and exited with status 0
  bool timedOut = false;   // the run's deadline ended it
};

// Runs opts.Executable in the workspace with env, in a process group of its
// own, its standard error discarded. The run's deadline is measured on clock
// (and never later than on the system's), and the child's whole group is
// killed when ctx ends or the deadline passes; its output is then read for at
// most kCodexOutputWait.
CodexLaunchResult launchCodex(const CodexBridgeOptions& opts, const std::vector<std::string>& env, Clock& clock,
                              const std::shared_ptr<CancelToken>& ctx, const CodexLaunch& launch);

}  // namespace aq::bridges
