#include "client/supervisor/verdict.h"

#include <algorithm>
#include <array>

namespace aq::supervisor {

namespace {

using namespace std::chrono_literals;
using namespace bridges;

constexpr std::array<std::string_view, 8> kChildBlocking = {
    kCodeOperatorPaused,       kCodeUnknownFailure,          kCodeInstanceConflict,
    kCodeModelLoginRequired,   kCodeConfigurationInvalid,    kCodeAuthorizationRequired,
    kCodeProcessCleanupRequired, kCodeDeliveryReconciliationRequired,
};
constexpr std::array<std::string_view, 4> kChildRetried = {
    kCodeNetworkUnavailable, kCodeModelUnavailable, kCodeModelTimeout, kCodeReceiveStalled};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

// Slack for clocks: a child's times may lie this far ahead of ours.
constexpr auto kFutureSlack = 5s;
// A model turn may overrun its reported deadline by this much.
constexpr auto kDeadlineGrace = 10s;
// A busy child's deadline may lie this far ahead at most.
constexpr auto kLongestModelTurn = 3610s;
// The receive-staleness limits above R: while ready or busy, while recovering.
constexpr auto kReceiveSlackHealthy = 15s;
constexpr auto kReceiveSlackRecovering = 60s;

std::chrono::seconds secs(int64_t n) { return std::chrono::seconds(n); }

}  // namespace

bool isChildBlockingCode(std::string_view code) { return among(kChildBlocking, code); }

bool isAcceptableHealthCode(std::string_view code) {
  return code.empty() || among(kChildBlocking, code) || among(kChildRetried, code);
}

bool failureBlocks(std::string_view code) {
  return isChildBlockingCode(code) || code == kCodeConfigurationChanged || code == kCodeHealthInvalid;
}

std::string supervisorHealthFailure(std::string_view runID, TimePoint startedAt, TimePoint now,
                                    const BridgeHealthSnapshot& h, const SupervisorConfig& config) {
  const auto startup = secs(config.StartupTimeoutSeconds);
  const bool startupOver = now - startedAt > startup;
  // Unset times are never computed with: they lie outside any real span.
  auto ageOf = [now](TimePoint t) { return now - t; };

  // Not this run's report (yet): only the startup time-out counts.
  if (h.Schema != kHealthSchema || h.RunID != runID) {
    return startupOver ? std::string(kCodeStartupTimeout) : std::string();
  }
  // A report that cannot be judged.
  if (!isAcceptableHealthCode(h.Code) || isZeroTime(h.UpdatedAt) || h.UpdatedAt - now > kFutureSlack ||
      (!isZeroTime(h.ReceivedAt) && h.ReceivedAt - now > kFutureSlack)) {
    return std::string(kCodeHealthInvalid);
  }
  // The child says it has stopped working.
  if (h.Phase == kPhaseBlocked) {
    return isChildBlockingCode(h.Code) ? h.Code : std::string(kCodeConfigurationInvalid);
  }
  if (h.Phase == kPhaseStopped) return h.Code.empty() ? std::string(kCodeUnexpectedExit) : h.Code;
  // It stopped reporting, or a model turn ran far past its deadline.
  if (ageOf(h.UpdatedAt) > secs(config.HeartbeatTimeoutSeconds)) return std::string(kCodeHeartbeatStalled);
  if (!isZeroTime(h.DeadlineAt) && ageOf(h.DeadlineAt) > kDeadlineGrace) return std::string(kCodeModelTimeout);
  // By phase.
  const auto receive = secs(config.ReceiveTimeoutSeconds);
  if (h.Phase == kPhaseStarting) return startupOver ? std::string(kCodeStartupTimeout) : std::string();
  if (h.Phase == kPhaseRecovering) {
    if (isChildBlockingCode(h.Code)) return h.Code;
    if (h.Code == kCodeReceiveStalled) {
      bool stale = isZeroTime(h.ReceivedAt) || ageOf(h.ReceivedAt) >= receive + kReceiveSlackRecovering;
      return stale ? std::string(kCodeReceiveStalled) : std::string();
    }
    if (h.Code == kCodeNetworkUnavailable) return std::string();
    // Recovering from a model problem without a running turn: the model is
    // not coming back by itself.
    return isZeroTime(h.DeadlineAt) ? std::string(kCodeModelTimeout) : std::string();
  }
  if (h.Phase == kPhaseReady || h.Phase == kPhaseBusy) {
    if (isZeroTime(h.ReceivedAt) || ageOf(h.ReceivedAt) > receive + kReceiveSlackHealthy) {
      return std::string(kCodeReceiveStalled);
    }
    if (h.Phase == kPhaseReady) return std::string();
    bool badDeadline = isZeroTime(h.DeadlineAt) || h.DeadlineAt - now > kLongestModelTurn;
    return badDeadline ? std::string(kCodeModelTimeout) : std::string();
  }
  return std::string(kCodeHealthInvalid);
}

std::chrono::seconds retryDelay(const SupervisorConfig& config, int64_t attempt, std::string_view code,
                                RandomSource& random) {
  const int64_t n = std::max<int64_t>(attempt, 1);
  int64_t base;
  if (static_cast<uint64_t>(n) <= config.RestartDelaysSeconds.size()) {
    base = config.RestartDelaysSeconds[static_cast<std::size_t>(n - 1)];
  } else if (code == kCodeModelUnavailable || code == kCodeModelTimeout) {
    base = config.ModelCooldownSeconds;
  } else {
    base = config.CooldownSeconds;
  }
  // Spread the restarts of many supervisors that failed together.
  const int64_t jitter = static_cast<int64_t>(random.upTo(static_cast<uint64_t>(std::max<int64_t>(base / 10, 0))));
  return secs(base + jitter);
}

void applyFailure(SupervisorState& state, std::string_view code, const SupervisorConfig& config, TimePoint now,
                  RandomSource& random) {
  state.Code = std::string(code);
  state.ReceivedAt = kZeroTime;
  state.DeadlineAt = kZeroTime;
  if (failureBlocks(code)) {
    state.Phase = std::string(kPhaseBlocked);
    state.NextRetryAt = kZeroTime;
  } else {
    state.Phase = std::string(kPhaseCooldown);
    state.NextRetryAt = now + retryDelay(config, state.Attempts, code, random);
  }
}

bool attentionRequired(const SupervisorState& state, const SupervisorConfig& config) {
  if (state.Phase == kPhaseBlocked) return true;
  return state.Phase == kPhaseCooldown && state.Attempts > static_cast<int64_t>(config.RestartDelaysSeconds.size());
}

void supervisorRestoreState(SupervisorState& state, bool loaded, std::string_view platform, TimePoint now,
                            const SupervisorConfig& config, const SupervisorControl& control) {
  const bool sameControl = state.ControlRevision == control.Revision;
  // Where the containment dies with its supervisor (a job object closed by
  // the system; a child killed with its parent and a tree found through the
  // adopted orphans), no child of an earlier supervisor can have outlived it.
  if (platform != kPlatformWindows && platform != kPlatformLinux && loaded && !state.RunID.empty() &&
      state.Phase != kPhasePaused && state.Phase != kPhaseBlocked && state.Phase != kPhaseCooldown) {
    state.CleanupUnconfirmed = true;
  }
  if (config.fingerprint() != state.ConfigID && sameControl) {
    state.Phase = std::string(kPhaseBlocked);
    state.Code = std::string(kCodeConfigurationChanged);
  }
  if (state.CleanupUnconfirmed) {
    state.Phase = std::string(kPhaseBlocked);
    state.Code = std::string(kCodeProcessCleanupRequired);
  }
  if (loaded && state.Phase != kPhaseBlocked && state.Phase != kPhasePaused && sameControl) {
    state.Phase = std::string(kPhaseCooldown);
    state.Code = std::string(kCodeSupervisorRestart);
    const TimePoint earliest = now + kRestartWait;
    if (isZeroTime(state.NextRetryAt) || state.NextRetryAt < earliest) state.NextRetryAt = earliest;
  }
}

}  // namespace aq::supervisor
