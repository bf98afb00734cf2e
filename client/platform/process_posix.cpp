#include "client/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "client/base/crypto.h"
#include "client/base/mutex.h"
#include "client/platform/files.h"

extern char** environ;

namespace aq::platform {

namespace {

const ErrorIdentity kNulInCommand{"command line or environment holds a NUL byte"};

// Children held by Process handles. Spawning, releasing a handle's child and
// walking process trees all hold the lock, so a tree walk never mistakes a
// child that is being started or released for an adopted orphan, and never
// releases a child that a handle still owns.
struct Registry {
  Mutex mu;
  std::set<int> children AQ_GUARDED_BY(mu);
};
Registry& registry() {
  // Left alive at exit: a handle may still be released while statics go.
  static Registry* r = new Registry;
  return *r;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A descriptor at 3 or above, so that moving it onto 0, 1 or 2 in the child
// can never overwrite another of the child's sources.
Result<int> highDescriptor(int fd) {
  if (fd >= 3) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (high < 0) return Error::system(err, "fcntl");
  return high;
}

ExitStatus fromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
    st.code = 128 + info.si_status;
  }
  return st;
}

// Writes without letting a closed reader raise SIGPIPE, which would end this
// process: the signal is blocked for this thread during the write and a
// pending one that the write caused is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t rc = ::write(fd, data, n);
  int err = errno;
  if (rc < 0 && err == EPIPE && !wasPending) {
    struct timespec zero = {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return rc;
}

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void wipeIfSecret(std::vector<std::string>& items, bool secret) {
  if (!secret) return;
  for (std::string& s : items) secureZero(s);
}

// Wipes a secret environment on every way out of the scope that holds it.
struct SecretEntries {
  std::vector<std::string>& items;
  bool secret;
  ~SecretEntries() { wipeIfSecret(items, secret); }
};

// The argument and environment arrays, built before the start because the
// forked child may not allocate.
struct CStrings {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  bool secret = false;
  explicit CStrings(std::vector<std::string> items, bool secretItems = false)
      : store(std::move(items)), secret(secretItems) {
    for (std::string& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  ~CStrings() { wipeIfSecret(store, secret); }
};

// What the forked child does before exec; everything is prepared by the
// parent and only async-signal-safe calls are made.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;  // nullptr: unchanged
  int sources[3];                // descriptor for 0, 1, 2; -1: inherited
  bool ownGroup;
  bool endWithParent;
  pid_t parent;
  int reportFd;
};

[[noreturn]] void childFail(int reportFd, int stage) {
  int msg[2] = {stage, errno};
  (void)::write(reportFd, msg, sizeof msg);
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& p) {
  // The parent's handlers must not run here; reset them before unblocking.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.ownGroup && ::setpgid(0, 0) != 0) childFail(p.reportFd, 1);
  if (p.endWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p.reportFd, 2);
    // The parent may have ended before the request took hold.
    if (::getppid() != p.parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (p.sources[i] >= 0 && ::dup2(p.sources[i], i) < 0) childFail(p.reportFd, 3);
  }
  // Nothing of this process but the three streams reaches the program; older
  // kernels without the call still close our own descriptors, all of which
  // are opened close-on-exec.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (p.workingDirectory != nullptr && ::chdir(p.workingDirectory) != 0) childFail(p.reportFd, 4);
  ::execve(p.path, p.argv, p.envp);
  childFail(p.reportFd, 5);
}

// Requests that must come from a thread that lives as long as the process.
// PR_SET_PDEATHSIG fires when the *thread* that made the child ends, not the
// process, so a child started from a short-lived worker would be killed with
// that worker; starting such children from this one thread ties them to the
// life of the process instead.
class LongLivedThread {
 public:
  static LongLivedThread& instance() {
    static LongLivedThread* t = new LongLivedThread;  // never destroyed: it runs until exit
    return *t;
  }
  void run(std::function<void()> fn) {
    // Shared with the job, so the caller may return (and drop its copy)
    // while the worker is still leaving the job.
    struct Done {
      Mutex mu;
      CondVar cv;
      bool done AQ_GUARDED_BY(mu) = false;
    };
    auto state = std::make_shared<Done>();
    {
      MutexLock lock(mu_);
      queue_.push_back([state, fn = std::move(fn)] {
        fn();
        MutexLock lock(state->mu);
        state->done = true;
        state->cv.notifyAll();
      });
    }
    cv_.notifyOne();
    MutexLock lock(state->mu);
    while (!state->done) state->cv.wait(state->mu);
  }

 private:
  LongLivedThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          MutexLock lock(mu_);
          while (queue_.empty()) cv_.wait(mu_);
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        job();
      }
    }).detach();
  }
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ AQ_GUARDED_BY(mu_);
};

// fork and exec, for what posix_spawn cannot do: setting PR_SET_PDEATHSIG in
// the child between the two. The child reports a failure before exec through
// a close-on-exec pipe; an empty read means exec succeeded.
Result<int> forkExec(ChildPlan plan, const std::string& executable) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::system(errno, "pipe");
  plan.reportFd = report[1];
  plan.parent = ::getpid();

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Error::system(forkErr, "fork");
  }
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return static_cast<int>(pid);
  // The child is gone or about to be; release it before reporting.
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = n == static_cast<ssize_t>(sizeof msg) ? msg[1] : EIO;
  const char* step = msg[0] == 4 ? "chdir " : "spawn ";
  return Error::system(err, step + (msg[0] == 4 ? std::string(plan.workingDirectory) : executable));
}

Result<int> posixSpawn(const ChildPlan& plan, const std::string& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  for (int i = 0; i < 3; ++i) {
    if (plan.sources[i] >= 0) posix_spawn_file_actions_adddup2(&actions, plan.sources[i], i);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (plan.workingDirectory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, plan.workingDirectory);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  int rc = ::posix_spawn(&pid, plan.path, &actions, &attr, plan.argv, plan.envp);
  if (rc != 0) return Error::system(rc, "spawn " + executable);
  return static_cast<int>(pid);
}

struct Pipes {
  int childEnd[3] = {-1, -1, -1};
  int parentEnd[3] = {-1, -1, -1};
  ~Pipes() {
    for (int i = 0; i < 3; ++i) {
      closeFd(childEnd[i]);
      closeFd(parentEnd[i]);
    }
  }
};

Status prepareStream(StreamMode mode, int index, Pipes& pipes) {
  switch (mode) {
    case StreamMode::Inherit:
      return Status::success();
    case StreamMode::Null: {
      int fd = ::open("/dev/null", (index == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Error::system(errno, "open /dev/null");
      AQ_ASSIGN(pipes.childEnd[index], highDescriptor(fd));
      return Status::success();
    }
    case StreamMode::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return Error::system(errno, "pipe");
      const int child = index == 0 ? fds[0] : fds[1];
      pipes.parentEnd[index] = index == 0 ? fds[1] : fds[0];
      AQ_ASSIGN(pipes.childEnd[index], highDescriptor(child));
      return Status::success();
    }
  }
  return Status::success();
}

// /proc/<pid>/stat: the parent and the state letter of every process.
struct ProcEntry {
  int ppid = 0;
  char state = '?';
};

Result<std::map<int, ProcEntry>> scanProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Error::system(errno, "opendir /proc");
  std::map<int, ProcEntry> out;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    auto text = readFile("/proc/" + std::string(e->d_name) + "/stat", ReadOptions{.maxBytes = 4096});
    if (!text.ok()) continue;  // it ended while we looked
    // "pid (name) S ppid ...": the name may hold spaces and parentheses, so
    // the fields are read after the last ')'.
    std::size_t close = text->rfind(')');
    if (close == std::string::npos || close + 4 > text->size()) continue;
    ProcEntry entry;
    entry.state = (*text)[close + 2];
    entry.ppid = std::atoi(text->c_str() + close + 4);
    out[static_cast<int>(pid)] = entry;
  }
  ::closedir(dir);
  return out;
}

bool hasEnded(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Releases ended children of ours that no handle owns. Registry lock held.
void releaseUnowned(const std::map<int, ProcEntry>& procs, const std::set<int>& owned) {
  const int self = static_cast<int>(::getpid());
  for (const auto& [pid, entry] : procs) {
    if (entry.ppid == self && hasEnded(entry.state) && owned.count(pid) == 0) {
      int status;
      (void)::waitpid(pid, &status, WNOHANG);
    }
  }
}

}  // namespace

// The internals that the free functions of this file need.
class ProcessAccess {
 public:
  static std::unique_ptr<Process> make(int pid, bool groupLeader) {
    return std::unique_ptr<Process>(new Process(pid, groupLeader));
  }
  static void setExitHandle(Process& p, int fd) { p.exitHandle_ = fd; }
  static int exitHandle(const Process& p) { return static_cast<int>(p.exitHandle_); }
  static void setPipes(Process& p, Pipe in, Pipe out, Pipe err) {
    p.input_ = std::move(in);
    p.output_ = std::move(out);
    p.errorOutput_ = std::move(err);
  }
};

// ---------------------------------------------------------------------------
// Pipe

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void Pipe::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<std::size_t> Pipe::read(char* buffer, std::size_t n) {
  if (!isOpen()) return Error::system(EBADF, "read pipe");
  for (;;) {
    ssize_t rc = ::read(static_cast<int>(handle_), buffer, n);
    if (rc >= 0) return static_cast<std::size_t>(rc);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A descriptor left non-blocking by runProcess: wait for data.
      struct pollfd pfd = {static_cast<int>(handle_), POLLIN, 0};
      (void)::poll(&pfd, 1, -1);
      continue;
    }
    return Error::system(errno, "read pipe");
  }
}

Status Pipe::write(std::string_view bytes) {
  if (!isOpen()) return Error::system(EBADF, "write pipe");
  while (!bytes.empty()) {
    ssize_t rc = writeWithoutSigpipe(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd pfd = {static_cast<int>(handle_), POLLOUT, 0};
        (void)::poll(&pfd, 1, -1);
        continue;
      }
      return Error::system(errno, "write pipe");
    }
    bytes.remove_prefix(static_cast<std::size_t>(rc));
  }
  return Status::success();
}

// ---------------------------------------------------------------------------
// Process

Process::~Process() {
  bool ended;
  {
    MutexLock lock(mu_);
    ended = exit_.has_value();
  }
  if (!ended) {
    auto now = waitFor(std::chrono::milliseconds(0));
    if (!now.ok() || !now->has_value()) {
      (void)kill();
      (void)wait();
    }
  }
  {
    MutexLock lock(registry().mu);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    registry().children.erase(pid_);
  }
  closeFd(static_cast<int>(exitHandle_));
}

void Process::recordExit(const ExitStatus& status) {
  MutexLock lock(mu_);
  if (!exit_) exit_ = status;
}

Result<ExitStatus> Process::wait() {
  {
    MutexLock lock(mu_);
    if (exit_) return *exit_;
  }
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    // WNOWAIT: the ended child stays in the process table, keeping its
    // identifier (and its group's) reserved until the handle goes.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return Error::system(errno, "wait");
  }
  ExitStatus st = fromSiginfo(info);
  recordExit(st);
  return st;
}

Result<std::optional<ExitStatus>> Process::waitFor(std::chrono::milliseconds timeout) {
  {
    MutexLock lock(mu_);
    if (exit_) return std::optional<ExitStatus>(*exit_);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return Error::system(errno, "wait");
    }
    if (info.si_pid != 0) {
      ExitStatus st = fromSiginfo(info);
      recordExit(st);
      return std::optional<ExitStatus>(st);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (exitHandle_ >= 0) {
      struct pollfd pfd = {static_cast<int>(exitHandle_), POLLIN, 0};
      (void)::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Status Process::signalChild(int signal) {
  // While the handle lives the child is never released, so pid_ (and, for a
  // group leader, the group id) still names it even after it ended.
  int rc = groupLeader_ ? ::kill(-pid_, signal) : ::kill(pid_, signal);
  if (rc != 0 && errno != ESRCH) return Error::system(errno, "kill " + std::to_string(pid_));
  return Status::success();
}

Status Process::kill() { return signalChild(SIGKILL); }
Status Process::terminate() { return signalChild(SIGTERM); }

// ---------------------------------------------------------------------------
// Starting

Result<std::string> findExecutable(std::string_view name) {
  if (name.empty()) return Error::system(ENOENT, "find executable");
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  std::size_t i = 0;
  while (i <= dirs.size()) {
    std::size_t j = dirs.find(':', i);
    if (j == std::string_view::npos) j = dirs.size();
    std::string dir(dirs.substr(i, j - i));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    i = j + 1;
  }
  return Error::system(ENOENT, "find executable " + std::string(name));
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::unique_ptr<Process>> spawnProcess(const SpawnOptions& options) {
  std::vector<std::string> argv{options.executable};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = options.environment ? *options.environment : currentEnvironment();
  SecretEntries envGuard{env, options.secretEnvironment};
  bool nul = holdsNul(options.executable) || holdsNul(options.workingDirectory);
  for (const std::string& a : argv) nul = nul || holdsNul(a);
  for (const std::string& e : env) nul = nul || holdsNul(e);
  if (nul) return Error::fixed(kNulInCommand);

  Pipes pipes;
  AQ_TRY(prepareStream(options.input, 0, pipes));
  AQ_TRY(prepareStream(options.output, 1, pipes));
  AQ_TRY(prepareStream(options.errorOutput, 2, pipes));

  CStrings cargv(std::move(argv));
  CStrings cenv(std::move(env), options.secretEnvironment);
  ChildPlan plan{};
  plan.path = options.executable.c_str();
  plan.argv = cargv.ptrs.data();
  plan.envp = cenv.ptrs.data();
  plan.workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  for (int i = 0; i < 3; ++i) plan.sources[i] = pipes.childEnd[i];
  plan.ownGroup = options.ownProcessGroup;
  plan.endWithParent = options.endWithParent;

  // The registry lock spans the start, so a concurrent tree walk sees the new
  // child either not at all or as owned.
  auto start = [&]() -> Result<int> {
    MutexLock lock(registry().mu);
    Result<int> pid = options.endWithParent ? forkExec(plan, options.executable)
                                            : posixSpawn(plan, options.executable);
    if (pid.ok()) registry().children.insert(*pid);
    return pid;
  };
  std::optional<Result<int>> started;
  if (options.endWithParent) {
    LongLivedThread::instance().run([&] { started.emplace(start()); });
  } else {
    started.emplace(start());
  }
  if (!started->ok()) return started->error();
  const int pid = started->value();

  auto proc = ProcessAccess::make(pid, options.ownProcessGroup);
  // The child is ours and not yet released, so its identifier cannot have
  // been reused. Without pidfd support the waits fall back to polling.
  ProcessAccess::setExitHandle(*proc, ::pidfd_open(pid, 0));
  Pipe in(std::exchange(pipes.parentEnd[0], -1));
  Pipe out(std::exchange(pipes.parentEnd[1], -1));
  Pipe err(std::exchange(pipes.parentEnd[2], -1));
  ProcessAccess::setPipes(*proc, std::move(in), std::move(out), std::move(err));
  return proc;
}

// ---------------------------------------------------------------------------
// Running to completion

namespace {

// Wakes the poll loop of runProcess from the cancelling thread. Shared with
// the callback, which may still run after the loop has unhooked it.
struct Wakeup {
  int fds[2] = {-1, -1};
  ~Wakeup() {
    closeFd(fds[0]);
    closeFd(fds[1]);
  }
  void wake() const {
    char c = 1;
    (void)::write(fds[1], &c, 1);
  }
};

void setNonBlocking(const Pipe& p) {
  if (!p.isOpen()) return;
  int fd = static_cast<int>(p.handle());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

struct Capture {
  std::size_t limit = 0;
  std::string* into = nullptr;
  bool* truncated = nullptr;
  const std::function<void(std::string_view)>* sink = nullptr;  // set: handed over, not kept
};

// Reads what is there; false at the end of the stream or on an error.
bool drain(Pipe& pipe, const Capture& cap) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(pipe.handle()), buf, sizeof buf);
    if (n > 0 && cap.sink != nullptr && *cap.sink) {
      (*cap.sink)(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n > 0) {
      std::size_t room = cap.limit - std::min(cap.limit, cap.into->size());
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      cap.into->append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) *cap.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

Result<RunResult> runProcess(SpawnOptions spawn, const RunOptions& run) {
  std::vector<std::string> noEnvironment;
  SecretEntries envGuard{spawn.environment ? *spawn.environment : noEnvironment, spawn.secretEnvironment};
  spawn.input = run.input ? StreamMode::Pipe : StreamMode::Null;
  spawn.output = run.outputLimit || run.outputSink ? StreamMode::Pipe : StreamMode::Null;
  spawn.errorOutput = run.errorOutputLimit ? StreamMode::Pipe : StreamMode::Null;

  auto wakeup = std::make_shared<Wakeup>();
  if (::pipe2(wakeup->fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::system(errno, "pipe");

  AQ_ASSIGN(std::unique_ptr<Process> proc, spawnProcess(spawn));
  RunResult result;
  setNonBlocking(proc->input());
  setNonBlocking(proc->output());
  setNonBlocking(proc->errorOutput());

  uint64_t cancelHook = 0;
  if (run.cancel) cancelHook = run.cancel->onCancel([wakeup] { wakeup->wake(); });
  struct Unhook {
    const std::shared_ptr<CancelToken>& token;
    uint64_t handle;
    ~Unhook() {
      if (token && handle != 0) token->remove(handle);
    }
  } unhook{run.cancel, cancelHook};

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::string_view pendingInput = run.input ? std::string_view(*run.input) : std::string_view();
  if (run.input && pendingInput.empty()) proc->input().close();
  const Capture outCap{run.outputLimit.value_or(0), &result.output, &result.outputTruncated, &run.outputSink};
  const Capture errCap{run.errorOutputLimit.value_or(0), &result.errorOutput, &result.errorOutputTruncated};
  bool killed = false;
  std::optional<Clock::time_point> exitedAt;
  const int exitFd = ProcessAccess::exitHandle(*proc);

  for (;;) {
    if (!exitedAt) {
      AQ_ASSIGN(std::optional<ExitStatus> ended, proc->waitFor(std::chrono::milliseconds(0)));
      if (ended) {
        exitedAt = Clock::now();
        proc->input().close();  // nobody is left to read it
      }
    }
    if (!killed && !exitedAt) {
      if (run.cancel && run.cancel->cancelled()) {
        result.cancelled = killed = true;
      } else if (run.timeout.count() > 0 && Clock::now() - started >= run.timeout) {
        result.timedOut = killed = true;
      }
      if (killed) AQ_TRY(proc->kill());
    }
    const bool outputsOpen = proc->output().isOpen() || proc->errorOutput().isOpen();
    if (exitedAt && (!outputsOpen || Clock::now() - *exitedAt >= run.drainAfterExit)) break;

    std::vector<struct pollfd> fds;
    auto add = [&fds](const Pipe& p, short events) {
      if (p.isOpen()) fds.push_back({static_cast<int>(p.handle()), events, 0});
    };
    add(proc->input(), POLLOUT);
    add(proc->output(), POLLIN);
    add(proc->errorOutput(), POLLIN);
    if (!exitedAt && exitFd >= 0) fds.push_back({exitFd, POLLIN, 0});
    fds.push_back({wakeup->fds[0], POLLIN, 0});

    Clock::duration wait = std::chrono::seconds(60);
    if (exitedAt) wait = std::min<Clock::duration>(wait, run.drainAfterExit - (Clock::now() - *exitedAt));
    if (!exitedAt && exitFd < 0) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(10));
    if (!killed && run.timeout.count() > 0) {
      wait = std::min<Clock::duration>(wait, run.timeout - (Clock::now() - started));
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(wait, Clock::duration::zero()));
    int rc = ::poll(fds.data(), fds.size(), static_cast<int>(ms.count()));
    if (rc < 0 && errno != EINTR) return Error::system(errno, "poll");

    char sink[64];
    while (::read(wakeup->fds[0], sink, sizeof sink) > 0) {
    }
    if (proc->input().isOpen()) {
      ssize_t n = writeWithoutSigpipe(static_cast<int>(proc->input().handle()), pendingInput.data(),
                                      std::min<std::size_t>(pendingInput.size(), 65536));
      if (n > 0) pendingInput.remove_prefix(static_cast<std::size_t>(n));
      // A child that stops reading its input (EPIPE) is not a failure of ours:
      // what it did with what it got shows in its output and exit status.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pendingInput.empty()) proc->input().close();
    }
    if (proc->output().isOpen() && !drain(proc->output(), outCap)) proc->output().close();
    if (proc->errorOutput().isOpen() && !drain(proc->errorOutput(), errCap)) proc->errorOutput().close();
  }
  proc->output().close();
  proc->errorOutput().close();
  AQ_ASSIGN(result.exit, proc->wait());
  return result;
}

// ---------------------------------------------------------------------------
// Process trees

Status adoptOrphanedDescendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Error::system(errno, "prctl PR_SET_CHILD_SUBREAPER");
  return Status::success();
}

Result<std::size_t> killProcessTree(const Process& child) {
  MutexLock lock(registry().mu);
  AQ_ASSIGN(auto procs, scanProcesses());
  const int self = static_cast<int>(::getpid());
  std::set<int> otherTrees = registry().children;
  otherTrees.erase(child.pid());

  std::multimap<int, int> childrenOf;
  for (const auto& [pid, entry] : procs) childrenOf.emplace(entry.ppid, pid);

  // Our own children are the child itself and the adopted orphans; below them
  // everything counts, except what hangs below another handle's child.
  std::vector<int> todo;
  for (auto [it, end] = childrenOf.equal_range(self); it != end; ++it) {
    if (otherTrees.count(it->second) == 0) todo.push_back(it->second);
  }
  std::size_t alive = 0;
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    for (auto [it, end] = childrenOf.equal_range(pid); it != end; ++it) todo.push_back(it->second);
    if (hasEnded(procs[pid].state)) continue;
    // A process found here may end at any moment; one that is already gone
    // (ESRCH) is what we want, any other refusal leaves it counted.
    (void)::kill(pid, SIGKILL);
    ++alive;
  }
  releaseUnowned(procs, registry().children);
  return alive;
}

void releaseAdoptedOrphans() {
  MutexLock lock(registry().mu);
  auto procs = scanProcesses();
  if (procs.ok()) releaseUnowned(*procs, registry().children);
}

}  // namespace aq::platform
