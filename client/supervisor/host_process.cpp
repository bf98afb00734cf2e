/*
 * Starts the host process contained and makes sure that its process tree is brought down once. Two
 * threads serve each started process: the waiter collects the exit, runs the stop and publishes
 * the result, and the watcher turns a cancelled context into a stop. They meet wait() and the
 * cancel hook in the shared Signals, guarded by its mutex. Every path to a stop goes through one
 * once-flag, which also lets the waiter release the process object afterwards.
 */
#include "client/supervisor/host_process.h"

#include <algorithm>
#include <cctype>

#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/platform/paths.h"
#include "client/supervisor/files.h"

namespace aq::supervisor {

const ErrorIdentity kErrInvalidHostExecutable{"invalid supervisor host executable"};
const ErrorIdentity kErrInvalidHostArguments{"invalid supervisor host arguments"};
const ErrorIdentity kErrInvalidWorkingDirectory{"invalid supervisor working directory"};
const ErrorIdentity kErrInvalidHostEnvironment{"invalid supervisor host environment"};
const ErrorIdentity kErrContainmentFailed{"supervisor job containment failed"};
const ErrorIdentity kErrStartFailed{"supervisor could not start contained host process"};
const ErrorIdentity kErrWaitFailed{"supervisor process wait failed"};

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool anyHoldsNul(const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(), [](const std::string& s) { return holdsNul(s); });
}

}  // namespace

// Kept entries stay in the parent's order and the three overrides follow at the end. Names are
// compared whole: "agent_quorvel_home=/x" is dropped, while a longer name such as
// "AGENT_QUORVEL_HOMES" stays. An entry without "=" counts as all name, and one that begins with
// "=" has an empty name and is kept.
std::vector<std::string> supervisorEnvironment(const std::vector<std::string>& parent, std::string_view runID,
                                               const SupervisorConfig& config) {
  const std::string overrides[][2] = {
      {std::string(kHomeEnvVar), config.AgentHome},
      // From the configuration, not from this process's own home variable:
      // the child reports where this supervisor looks.
      {std::string(kHealthFileEnvVar), platform::joinPath(config.directory(), kHealthFile)},
      {std::string(kRunIDEnvVar), std::string(runID)},
  };
  std::vector<std::string> out;
  for (const std::string& entry : parent) {
    // A variable differing only in letter case would be a second, conflicting
    // value where names ignore case; it goes too.
    const std::string name = upper(std::string_view(entry).substr(0, entry.find('=')));
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || name == o[0];
    if (!replaced) out.push_back(entry);
  }
  for (const auto& o : overrides) out.push_back(o[0] + "=" + o[1]);
  return out;
}

// The pid is copied out before the process object is moved in, because pid() must still answer
// after the waiter has released that object.
SupervisorProcess::SupervisorProcess(std::unique_ptr<platform::Process> process, ContainmentOptions options)
    : pid_(process->pid()), options_(std::move(options)), process_(std::move(process)) {
  if (!options_.killTree) options_.killTree = platform::killProcessTree;
}

// The order matters: the stop makes the child end, which lets the waiter finish, and only then is
// the watcher told to quit. Both threads use this object through a raw pointer, so they must be
// joined before its members go.
SupervisorProcess::~SupervisorProcess() {
  (void)stop();
  if (waiter_.joinable()) waiter_.join();
  {
    MutexLock lock(signals_->mu);
    signals_->quit = true;
  }
  signals_->cv.notifyAll();
  if (watcher_.joinable()) watcher_.join();
  if (ctx_ && cancelHook_ != 0) ctx_->remove(cancelHook_);
}

Status SupervisorProcess::wait() {
  // The loop guards against spurious wakeups. done is never cleared, so later callers return at
  // once with the same result.
  MutexLock lock(signals_->mu);
  while (!signals_->done) signals_->cv.wait(signals_->mu);
  return signals_->waitResult;
}

Status SupervisorProcess::stop() {
  // A concurrent caller blocks in call_once until the running stop returns. That also orders the
  // write of stopResult_ before the read below, so the field needs no mutex.
  std::call_once(stopOnce_, [this] { stopBody(); });
  return stopResult_;
}

// Kills the group, then sweeps the tree until a sweep reports zero processes. A failed kill or
// sweep ends it at once as unconfirmed. On success stopResult_ simply keeps its initial value.
void SupervisorProcess::stopBody() {
  const Error unconfirmed = Error::fixed(kErrSupervisedCleanupUnconfirmed);
  // The group first: one signal reaches everything that stayed in it.
  if (!process_->kill().ok()) {
    stopResult_ = unconfirmed;
    return;
  }
  Clock& clock = *options_.clock;
  const TimePoint deadline = clock.now() + options_.stopBound;
  for (;;) {
    Result<std::size_t> left = options_.killTree(*process_);
    if (!left.ok()) {
      stopResult_ = unconfirmed;
      return;
    }
    if (*left == 0) return;
    // Tested after a sweep, so at least one sweep happens even with a bound of zero. With the
    // defaults and a clock that moves only by sleeping, a tree that stays is given up after 1001
    // sleeps of 10 ms, at 10.01 s, the first time past the bound.
    if (clock.now() > deadline) {
      stopResult_ = unconfirmed;
      return;
    }
    clock.sleepFor(options_.pollInterval);
  }
}

void SupervisorProcess::waiter() {
  Status result;
  Result<platform::ExitStatus> exit = process_->wait();
  if (!exit.ok()) {
    result = Error::fixed(kErrWaitFailed);
  } else if (exit->code != 0) {
    result = Error::plain("supervisor child exited with code " + std::to_string(exit->code));
  }
  // Whatever the child left behind goes with it; an exit status means little
  // when that cannot be confirmed.
  if (!stop().ok()) result = Error::fixed(kErrSupervisedCleanupUnconfirmed);
  // The stop has run for good, so nothing uses the child any more.
  process_.reset();
  {
    // Result and flag are set under one lock, so whoever sees done also sees the final result.
    MutexLock lock(signals_->mu);
    signals_->waitResult = result;
    signals_->done = true;
  }
  signals_->cv.notifyAll();
}

void SupervisorProcess::watcher() {
  bool cancelled;
  {
    MutexLock lock(signals_->mu);
    while (!signals_->done && !signals_->cancelled && !signals_->quit) signals_->cv.wait(signals_->mu);
    // When the child has already finished, done wins over a cancel, as the waiter has run the stop
    // by then.
    cancelled = signals_->cancelled && !signals_->done;
  }
  // Called without the mutex: a stop may last as long as its bound, and meanwhile the cancel hook
  // and wait() need the lock.
  if (cancelled) (void)stop();
}

Result<std::unique_ptr<SupervisorProcess>> startSupervisorProcess(const std::shared_ptr<CancelToken>& ctx,
                                                                  const std::string& executable,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& workingDirectory,
                                                                  const std::vector<std::string>& environment,
                                                                  ContainmentOptions options) {
  if (ctx && ctx->cancelled()) return Error::fixed(kErrCancelled);
  // The system takes these texts as C strings, so a NUL would silently cut them: "/bin/s", NUL,
  // "h" would name "/bin/s". The same holds for the three checks below.
  if (holdsNul(executable)) return Error::fixed(kErrInvalidHostExecutable);
  if (anyHoldsNul(args)) return Error::fixed(kErrInvalidHostArguments);
  if (holdsNul(workingDirectory)) return Error::fixed(kErrInvalidWorkingDirectory);
  if (anyHoldsNul(environment)) return Error::fixed(kErrInvalidHostEnvironment);
  // Must come before the spawn, so that a descendant orphaned right after the start already comes
  // back to this process.
  if (!platform::adoptOrphanedDescendants().ok()) return Error::fixed(kErrContainmentFailed);

  platform::SpawnOptions spawn;
  spawn.executable = executable;
  spawn.args = args;
  spawn.workingDirectory = workingDirectory;
  spawn.environment = environment;
  spawn.input = spawn.output = spawn.errorOutput = platform::StreamMode::Null;
  spawn.ownProcessGroup = true;
  spawn.endWithParent = true;
  auto started = platform::spawnProcess(spawn);
  if (!started.ok()) return Error::fixed(kErrStartFailed);

  std::unique_ptr<SupervisorProcess> p(new SupervisorProcess(std::move(started).value(), std::move(options)));
  // The threads start only once the object is fully built. They may hold a raw pointer because the
  // destructor joins them.
  p->waiter_ = std::thread([raw = p.get()] { raw->waiter(); });
  p->watcher_ = std::thread([raw = p.get()] { raw->watcher(); });
  if (ctx) {
    p->ctx_ = ctx;
    // The hook holds the shared signals, not the record, since a cancel that
    // is already running may call it after the record has unhooked it.
    p->cancelHook_ = ctx->onCancel([signals = p->signals_] {
      {
        MutexLock lock(signals->mu);
        signals->cancelled = true;
      }
      signals->cv.notifyAll();
    });
  }
  return p;
}

}  // namespace aq::supervisor
