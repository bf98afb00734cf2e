// Judging a child by its health file, and the restart policy around it:
// which failure codes wait for a human and which are retried, how long a
// retry waits, when the state asks for attention, and how the state left by
// an earlier supervisor is adjusted at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/random.h"
#include "client/base/time.h"
#include "client/bridges/health_snapshot.h"
#include "client/supervisor/config.h"
#include "client/supervisor/control.h"
#include "client/supervisor/state.h"

namespace aq::supervisor {

// Codes a child may report besides the ones a bridge writes.
inline constexpr std::string_view kCodeModelLoginRequired = "model_login_required";
inline constexpr std::string_view kCodeProcessCleanupRequired = "process_cleanup_required";
// The supervisor's own codes, never accepted from a child.
inline constexpr std::string_view kCodeStartupTimeout = "startup_timeout";
inline constexpr std::string_view kCodeHealthInvalid = "health_invalid";
inline constexpr std::string_view kCodeHeartbeatStalled = "heartbeat_stalled";
inline constexpr std::string_view kCodeUnexpectedExit = "unexpected_exit";
inline constexpr std::string_view kCodeConfigurationChanged = "configuration_changed";
inline constexpr std::string_view kCodeSupervisorRestart = "supervisor_restart";
inline constexpr std::string_view kCodeSupervisorStopped = "supervisor_stopped";

// The eight codes with which a child itself says that a human must act.
bool isChildBlockingCode(std::string_view code);
// The empty code or one of the twelve a child may report.
bool isAcceptableHealthCode(std::string_view code);
// Whether the failure rule blocks on the code (the child's blocking codes,
// "configuration_changed" and "health_invalid") rather than retrying it.
bool failureBlocks(std::string_view code);

// Has the child of run runID, started at startedAt, failed by now, judging
// by its health snapshot? The failure code, or "" when it has not. Pure.
std::string supervisorHealthFailure(std::string_view runID, TimePoint startedAt, TimePoint now,
                                    const bridges::BridgeHealthSnapshot& health, const SupervisorConfig& config);

// The wait before the next start after `attempt` starts (below 1 counts as 1)
// that ended with `code`: the attempt's entry of the delay list, or the
// cooldown (the model cooldown for model failures) once the list is used up,
// plus 0 to a tenth of it drawn from `random`.
std::chrono::seconds retryDelay(const SupervisorConfig& config, int64_t attempt, std::string_view code,
                                RandomSource& random = defaultRandom());

// Records a failure in the state: its code, received and deadline times
// cleared, then "blocked" with nothing planned, or "cooldown" with the next
// start after retryDelay. Attempts are left as they are. (Forgetting when the
// child was first seen healthy is the caller's part: it is not state.)
void applyFailure(SupervisorState& state, std::string_view code, const SupervisorConfig& config, TimePoint now,
                  RandomSource& random = defaultRandom());

// A human must act: the state is blocked, or in one of the long cooldowns
// that follow a used-up delay list.
bool attentionRequired(const SupervisorState& state, const SupervisorConfig& config);

// Platform names as the restore rule knows them.
inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformLinux = "linux";
inline constexpr std::string_view kPlatformDarwin = "darwin";

// Wait after a supervisor restart before the first start.
inline constexpr std::chrono::seconds kRestartWait{65};

// Adjusts at start the state that `loaded` says was read from "state.json"
// (else a fresh one): on a platform whose containment cannot be trusted to
// have ended an earlier child with its supervisor, a state that had a child
// asks for cleanup confirmation; an edited configuration without an operator
// action since blocks; unconfirmed cleanup blocks; otherwise a restarted
// supervisor waits kRestartWait before its first start.
void supervisorRestoreState(SupervisorState& state, bool loaded, std::string_view platform, TimePoint now,
                            const SupervisorConfig& config, const SupervisorControl& control);

}  // namespace aq::supervisor
