/*
 * Runs one profile's supervisor: under an exclusive lock it restores the saved state, then repeats
 * passes that read the operator's control, compare the configuration file, judge the child and
 * start one when due. The steps share state_, which persist() writes at the end of a pass and also
 * before a start. A waiter thread per child delivers its end through an ExitReport, and the loop
 * itself stays on the caller's thread. A cleanup that cannot be confirmed holds the profile
 * blocked until a resume names the run concerned.
 */
#include "client/supervisor/supervise.h"

#include <optional>
#include <thread>

#include "client/base/mutex.h"
#include "client/core/fixed_errors.h"
#include "client/core/output.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process.h"
#include "client/platform/process_info.h"
#include "client/supervisor/control.h"
#include "client/supervisor/events.h"
#include "client/supervisor/files.h"
#include "client/supervisor/state.h"
#include "client/supervisor/verdict.h"

namespace aq::supervisor {

const ErrorIdentity kErrAnotherSupervisor{"another supervisor owns this profile"};
const ErrorIdentity kErrControlUnavailable{"supervisor control is unavailable; initialize it first"};
const ErrorIdentity kErrStateInvalidAtStart{"supervisor state is invalid; inspect it before recovery"};
const ErrorIdentity kErrStateIdentityInvalid{"supervisor state identity is invalid"};

namespace {

using bridges::BridgeHealthSnapshot;

// Once the child has been ready or busy this long, the attempt count returns to 0 and the next
// failure is delayed like a first one.
constexpr std::chrono::seconds kHealthyResetAfter{600};
constexpr std::chrono::seconds kResumeWait{65};
// How long a starting supervisor waits for an earlier child's group to end.
constexpr std::chrono::seconds kEarlierChildWait{5};

// The one-slot queue through which a child's end reaches the loop.
struct ExitReport {
  Mutex mu;
  CondVar cv;
  std::optional<Status> result AQ_GUARDED_BY(mu);

  void put(Status st) {
    MutexLock g(mu);
    result = std::move(st);
    cv.notifyAll();
  }
  // The result stays in the slot: judgeChild() looks first, and dropChild() looks again to decide
  // whether the waiter can be joined.
  std::optional<Status> take() {
    MutexLock g(mu);
    return result;
  }
  std::optional<Status> waitFor(std::chrono::milliseconds d) {
    MutexLock g(mu);
    // Fixed before the loop, so that a wake-up without a result does not extend the wait. This is
    // real time, not the clock from the options. A time-out returns an empty optional.
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!result) {
      if (!cv.waitUntil(mu, deadline)) break;
    }
    return result;
  }
};

// The waiter threads hold their own child and report and touch no member of the Loop, which is why
// the members here need no lock.
class Loop {
 public:
  Loop(const std::shared_ptr<CancelToken>& ctx, const std::string& configPath, std::ostream& out,
       const SupervisorConfig& config, const SuperviseOptions& options)
      : ctx_(ctx),
        configPath_(configPath),
        out_(out),
        options_(options),
        clock_(*options.clock),
        random_(options.random ? *options.random : defaultRandom()),
        platform_(options.platform.empty() ? std::string(platform::operatingSystemName()) : options.platform),
        config_(config),
        dir_(config.directory()) {}

  ~Loop() {
    if (child_) (void)stopChild();
    // Destroying a joinable std::thread terminates the process, so leftover waiters are joined
    // here, even if that means waiting until a child's wait() returns.
    if (waiter_.joinable()) lingering_.push_back(std::move(waiter_));
    for (std::thread& t : lingering_) t.join();
  }

  Status run() {
    auto lock = lockNamed(dir_, kSupervisorLock, true);
    if (!lock.ok()) return Error::fixed(kErrAnotherSupervisor);
    Status st = loop();
    // A child still held is stopped while the lock is still ours.
    if (child_) (void)stopChild();
    return st;
  }

 private:
  Status loop() {
    AQ_TRY(startUp());
    for (;;) {
      if (ctx_->cancelled()) return end();
      bool again = false;
      AQ_TRY(pass(again));
      if (again) continue;
      clock_.sleepFor(options_.passInterval, ctx_.get());
    }
  }

  Status startUp() {
    auto control = readSupervisorControl(dir_);
    if (!control.ok()) return Error::fixed(kErrControlUnavailable);
    // These values stand when there is no state file: they pass the identity check below and match
    // the control and configuration, so a first run is neither blocked nor delayed.
    state_.Schema = kSchemaVersion;
    state_.Profile = config_.Profile;
    state_.ConfigID = config_.fingerprint();
    state_.ControlRevision = control->Revision;
    state_.Phase = std::string(kPhaseStarting);
    bool loaded = true;
    if (Status st = readSupervisorJSON(platform::joinPath(dir_, kStateFile), state_); !st.ok()) {
      // Only a missing file means a first run. Any other read failure ends the start, before a
      // save could overwrite the file.
      if (!platform::isNotFound(st.error())) return Error::fixed(kErrStateInvalidAtStart);
      loaded = false;
    }
    if (state_.Schema != kSchemaVersion || state_.Profile != config_.Profile || state_.Attempts < 0) {
      return Error::fixed(kErrStateIdentityInvalid);
    }
    // The order matters: the sweep kills a group named in the file, so the profile must have been
    // checked first, and the restore must come afterwards to turn a CleanupUnconfirmed set here
    // into the blocked phase.
    if (loaded) sweepEarlierChild();
    supervisorRestoreState(state_, loaded, platform_, clock_.now(), config_, *control);
    state_.SupervisorPID = platform::currentProcessId();
    state_.ChildPID = 0;
    return Status::success();
  }

  // What an earlier supervisor's child left of its group (a kill of that
  // supervisor may leave it running) is ended before anything starts; what
  // cannot be confirmed gone holds the supervisor for an operator.
  void sweepEarlierChild() {
    if (state_.ChildProcessGroup == 0) return;
    // The start time goes with the group because a process number may be reused once the earlier
    // child is gone. On failure both stay recorded, so a later start of the supervisor can try
    // again.
    Result<std::size_t> left =
        platform::killProcessGroup(static_cast<int>(state_.ChildProcessGroup),
                                   static_cast<std::uint64_t>(state_.ChildStartTime), kEarlierChildWait);
    if (!left.ok() || left.value() != 0) {
      state_.CleanupUnconfirmed = true;
      return;
    }
    state_.ChildProcessGroup = 0;
    state_.ChildStartTime = 0;
  }

  // applyFailure() chooses between blocked and a cooldown with a retry time; the next child must
  // then earn its healthy period anew.
  void fail(std::string_view code) {
    applyFailure(state_, code, config_, clock_.now(), random_);
    healthySince_.reset();
  }

  // Leaves NextRetryAt alone: pass() starts no child in this phase, even when that time has
  // passed.
  void block(std::string_view code) {
    state_.Phase = std::string(kPhaseBlocked);
    state_.Code = std::string(code);
  }

  // Later steps have the last word on the phase: a resume may set cooldown and the configuration
  // check right after it may block again. An error from stopChild() ends the pass and the whole
  // loop.
  Status pass(bool& again) {
    auto control = readSupervisorControl(dir_);

    // A cleanup marker for the current run.
    if (auto reported = supervisorCleanupReported(dir_, state_.RunID); !reported.ok() || *reported) {
      // A marker that cannot be accepted counts like a plain report here: the child is stopped and
      // the run is held.
      AQ_TRY(stopChild());
      state_.CleanupUnconfirmed = true;
      block(kCodeProcessCleanupRequired);
    }

    // The operator's control.
    if (!control.ok()) {
      AQ_TRY(stopChild());
      fail(kCodeConfigurationInvalid);
    } else if (state_.CleanupUnconfirmed &&
               (control->Paused || control->CleanupRunID != state_.RunID ||
                control->Revision == state_.ControlRevision)) {
      // Getting past this branch takes an unpaused control with a new revision that names this
      // run. Other controls are absorbed by taking over their revision. If revision B names no
      // run, B is recorded and the block stays; a later revision C naming the run lifts it.
      state_.ControlRevision = control->Revision;
      block(kCodeProcessCleanupRequired);
    } else if (control->Paused) {
      AQ_TRY(stopChild());
      state_.ControlRevision = control->Revision;
      state_.Phase = std::string(kPhasePaused);
      state_.Code = std::string(kCodeOperatorPaused);
      state_.NextRetryAt = kZeroTime;
    } else if (control->Revision != state_.ControlRevision) {
      AQ_TRY(stopChild());
      if (state_.CleanupUnconfirmed) {
        // A plain report for this run is deleted. A marker that needs inspection returns its error
        // from here and stays on disk.
        AQ_ASSIGN(bool reported, supervisorCleanupReported(dir_, state_.RunID));
        if (reported) AQ_TRY(platform::removeFile(platform::joinPath(dir_, kCleanupMarkerFile)));
      }
      auto fresh = loadSupervisorConfig(configPath_);
      // Taken over even if the configuration is then refused, so one resume is tried once.
      // Directory and profile may not change, because the lock, state and control in use belong to
      // them.
      state_.ControlRevision = control->Revision;
      if (!fresh.ok() || fresh->directory() != dir_ || fresh->Profile != config_.Profile) {
        fail(kCodeConfigurationInvalid);
      } else {
        // The one place where a running loop adopts a new configuration; an edit alone just
        // blocks.
        config_ = std::move(fresh).value();
        state_.CleanupUnconfirmed = false;
        state_.CleanupFailureCode.clear();
        state_.ConfigID = config_.fingerprint();
        state_.Phase = std::string(kPhaseCooldown);
        state_.Code.clear();
        // The start that follows the 65-second wait is counted as attempt 1 again.
        state_.Attempts = 0;
        state_.NextRetryAt = clock_.now() + kResumeWait;
      }
    }

    // The configuration file against the configuration in use.
    {
      // A file that cannot be loaded counts as changed. Putting the old settings back does not
      // lift the block; that takes a resume.
      auto onDisk = loadSupervisorConfig(configPath_);
      if (!onDisk.ok() || onDisk->fingerprint() != config_.fingerprint()) {
        AQ_TRY(stopChild());
        fail(kCodeConfigurationChanged);
      }
    }

    // The child's health and end.
    if (child_) AQ_TRY(judgeChild());

    // A start when one is due.
    const bool held = state_.Phase == kPhasePaused || state_.Phase == kPhaseBlocked;
    // A zero NextRetryAt means due now, which lets a first run start at once. Blocked and paused
    // states carry zero as well, so the phase has to be tested too.
    if (!child_ && !held && (isZeroTime(state_.NextRetryAt) || clock_.now() >= state_.NextRetryAt)) {
      state_.Attempts += 1;
      // A new identifier per start keeps an earlier child's health file or marker from being taken
      // for this run's; lastAccepted_ is cleared below for the same reason.
      state_.RunID = secretID();
      state_.Phase = std::string(kPhaseStarting);
      state_.Code.clear();
      lastAccepted_ = BridgeHealthSnapshot{};
      state_.NextRetryAt = kZeroTime;
      state_.ReceivedAt = kZeroTime;
      state_.DeadlineAt = kZeroTime;
      if (platform_ != kPlatformDarwin && !config_.MacOSServiceTarget.empty()) {
        fail(kCodeConfigurationInvalid);
        AQ_TRY(persist());
        again = true;
        return Status::success();
      }
      // Saved before the start, so that a supervisor killed in between leaves the run and its
      // attempt on disk. The state printed here has no child yet.
      AQ_TRY(persist());
      startChild();
    }
    return persist();
  }

  void startChild() {
    std::vector<std::string> parent = options_.environment ? *options_.environment : platform::currentEnvironment();
    std::vector<std::string> env = supervisorEnvironment(parent, state_.RunID, config_);
    auto started = startSupervisorProcess(ctx_, config_.Executable, config_.Args, config_.WorkingDirectory, env,
                                          options_.containment);
    if (!started.ok()) {
      fail(kCodeConfigurationInvalid);
      return;
    }
    child_ = std::shared_ptr<SupervisorProcess>(std::move(started).value());
    state_.ChildPID = child_->pid();
    // The child leads its own group; recorded with the state this pass saves.
    Result<std::uint64_t> leaderStart = platform::processStartTime(child_->pid());
    // Without a start time the group is recorded as 0, which sweepEarlierChild() reads as nothing
    // to end.
    state_.ChildProcessGroup = leaderStart.ok() ? child_->pid() : 0;
    state_.ChildStartTime = leaderStart.ok() ? static_cast<int64_t>(leaderStart.value()) : 0;
    report_ = std::make_shared<ExitReport>();
    // The thread shares ownership of child and report, since dropChild() may release the loop's
    // references while wait() is still blocked.
    waiter_ = std::thread([child = child_, report = report_] { report->put(child->wait()); });
    startTime_ = clock_.now();
  }

  Status judgeChild() {
    // If the file cannot be read, the last accepted report is judged again and keeps ageing
    // towards the heartbeat limit. A readable report of another run is judged but not kept, and
    // can lead to a startup time-out at most.
    BridgeHealthSnapshot judged = lastAccepted_;
    {
      BridgeHealthSnapshot read;
      if (readSupervisorJSON(platform::joinPath(dir_, kHealthFile), read).ok()) {
        judged = read;
        if (read.Schema == bridges::kHealthSchema && read.RunID == state_.RunID) lastAccepted_ = read;
      }
    }
    const TimePoint now = clock_.now();
    std::string code = supervisorHealthFailure(state_.RunID, startTime_, now, judged, config_);
    if (!code.empty()) (void)appendSupervisorEvent(dir_, kEventFailureObserved, code, state_, judged, clock_);

    // A code from the health report wins over the bare exit. A child that reports blocked with
    // model_login_required and then exits is blocked under that code, where unexpected_exit would
    // have been retried.
    if (std::optional<Status> ended = report_->take()) {
      dropChild();
      if (!ended->ok() && ended->error().is(kErrSupervisedCleanupUnconfirmed)) {
        state_.CleanupUnconfirmed = true;
        state_.CleanupFailureCode = code.empty() ? std::string(kCodeUnexpectedExit) : code;
        code = std::string(kCodeProcessCleanupRequired);
      } else if (code.empty()) {
        code = std::string(kCodeUnexpectedExit);
      }
    }

    if (!code.empty()) {
      // Must precede stopChild(): if the stop cannot be confirmed, that call saves the state and
      // returns an error, and the cause has to be in it. After a confirmed stop the field is
      // cleared again.
      if (code != kCodeProcessCleanupRequired) state_.CleanupFailureCode = code;
      AQ_TRY(stopChild());
      fail(code);
      if (!state_.CleanupUnconfirmed) state_.CleanupFailureCode.clear();
      return Status::success();
    }
    if (judged.Schema == bridges::kHealthSchema && judged.RunID == state_.RunID) {
      state_.Phase = judged.Phase;
      state_.Code = judged.Code;
      state_.ReceivedAt = judged.ReceivedAt;
      state_.DeadlineAt = judged.DeadlineAt;
      if (judged.Phase == kPhaseReady || judged.Phase == kPhaseBusy) {
        // Ready and busy count as one stretch. Ready at 100 s and busy at 400 s brings the count
        // back to 0 on the first pass from 700 s on.
        if (!healthySince_) healthySince_ = now;
        if (now - *healthySince_ >= kHealthyResetAfter) state_.Attempts = 0;
      } else {
        healthySince_.reset();
      }
    }
    return Status::success();
  }

  void dropChild() {
    // A waiter that has reported is done and is joined now, so that a
    // long-lived supervisor does not keep one finished thread per restart;
    // one that has not (its child could not be confirmed gone) is joined at
    // the end.
    if (waiter_.joinable()) {
      if (report_->take()) {
        // Reporting is the waiter's last act, so this join does not hold up the loop.
        waiter_.join();
      } else {
        lingering_.push_back(std::move(waiter_));
      }
    }
    child_.reset();
    report_.reset();
    state_.ChildPID = 0;
  }

  Status stopChild() {
    if (!child_) return Status::success();
    Status stopped = child_->stop();
    std::optional<Status> ended = report_->waitFor(options_.exitReportWait);
    dropChild();
    // Success needs a confirmed stop and an exit report in time. An exit error of another kind,
    // such as a failing child, does not matter here.
    if (stopped.ok() && ended && (ended->ok() || !ended->error().is(kErrSupervisedCleanupUnconfirmed))) {
      return Status::success();
    }
    state_.CleanupUnconfirmed = true;
    block(kCodeProcessCleanupRequired);
    state_.NextRetryAt = kZeroTime;
    // Saved here because the error below skips the save at the end of the pass.
    AQ_TRY(persist());
    return Error::fixed(kErrSupervisedCleanupUnconfirmed);
  }

  Status persist() {
    state_.UpdatedAt = clock_.now();
    state_.AttentionRequired = attentionRequired(state_, config_);
    AQ_TRY(saveJSON(platform::joinPath(dir_, kStateFile), state_));
    // UpdatedAt changes with each save, so phase and code decide what is a transition. Both start
    // empty, which makes the first save print a line.
    if (state_.Phase != lastPhase_ || state_.Code != lastCode_) {
      lastPhase_ = state_.Phase;
      lastCode_ = state_.Code;
      (void)appendSupervisorEvent(dir_, kEventTransition, state_.Code, state_, lastAccepted_, clock_);
      AQ_TRY(printJSON(out_, json::toJSON(state_)));
    }
    return Status::success();
  }

  Status end() {
    AQ_TRY(stopChild());
    // A block or pause is kept in the file, so that the next supervisor finds it and does not
    // start a child on its own.
    if (state_.Phase != kPhaseBlocked && state_.Phase != kPhasePaused) {
      state_.Phase = std::string(kPhaseStopped);
      state_.Code = std::string(kCodeSupervisorStopped);
    }
    return persist();
  }

  std::shared_ptr<CancelToken> ctx_;
  std::string configPath_;
  std::ostream& out_;
  SuperviseOptions options_;
  Clock& clock_;
  RandomSource& random_;
  std::string platform_;
  SupervisorConfig config_;
  const std::string dir_;
  SupervisorState state_;
  std::shared_ptr<SupervisorProcess> child_;
  std::shared_ptr<ExitReport> report_;
  std::thread waiter_;
  std::vector<std::thread> lingering_;
  TimePoint startTime_ = kZeroTime;
  BridgeHealthSnapshot lastAccepted_;
  std::optional<TimePoint> healthySince_;
  std::string lastPhase_;
  std::string lastCode_;
};

}  // namespace

Status supervise(const std::shared_ptr<CancelToken>& ctx, const std::string& configPath, std::ostream& out,
                 const SupervisorConfig& config, const SuperviseOptions& options) {
  Loop loop(ctx, configPath, out, config, options);
  return loop.run();
}

}  // namespace aq::supervisor
