/*
 * Starts a program with its three standard streams on pipes, feeds and drains them from a single
 * poll loop, and reaps it. startProgram returns a handle owning the process and the parent's pipe
 * ends; wait() takes these over and returns the result, while the destructor cleans up a program
 * nobody waited for. A failed start is not reported at once: the handle keeps pid -1 and the
 * reason, which wait() returns. The deadline is set at the start, so time spent before wait()
 * counts.
 */
#include "testing/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace aq::testing {

namespace {

// The map keeps one entry per name, so an override replaces the inherited value instead of
// standing beside it. Splitting at the first '=' keeps later ones in the value: A=b=c is A with
// b=c.
std::vector<std::string> buildEnv(const ProgramOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

RunningProgram startProgram(const std::string& path, const std::vector<std::string>& args,
                            const ProgramOptions& opts) {
  RunningProgram prog;
  prog.opts_ = opts;
  prog.deadline_ = std::chrono::steady_clock::now() + opts.timeout;
  ProgramResult& res = prog.res_;
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the child from inheriting the parent's ends; holding the write end of its own
  // input, it would never see that input end. The copies dup2 makes on 0, 1 and 2 do not carry the
  // flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    res.err = std::strerror(errno);
    return prog;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program starts with the signals a shell would give it, whatever the
  // test runner inherited (a background job has SIGINT ignored, for one), so
  // tests that interrupt it see its own handling.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child leader of a new group numbered by its pid, so kill(-pid) reaches its
  // descendants but not the test runner.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argStore = {path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore, which must not change until the spawn is done; envp depends
  // on envStore in the same way.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends, or reading the outputs would never reach
  // end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    res.err = std::strerror(rc);
    return prog;
  }
  prog.pid_ = pid;
  prog.inFd_ = inPipe[1];
  prog.outFd_ = outPipe[0];
  prog.errFd_ = errPipe[0];
  return prog;
}

// The source is left with pid -1 and marked as waited for, so its destructor neither kills nor
// closes anything.
RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      inFd_(std::exchange(other.inFd_, -1)),
      outFd_(std::exchange(other.outFd_, -1)),
      errFd_(std::exchange(other.errFd_, -1)),
      opts_(std::move(other.opts_)),
      deadline_(other.deadline_),
      res_(std::move(other.res_)),
      waited_(std::exchange(other.waited_, true)) {}

RunningProgram::~RunningProgram() {
  if (waited_ || pid_ < 0) return;
  // The kill comes before waitpid, which would otherwise block for as long as the program chose to
  // run.
  kill(-pid_, SIGKILL);
  for (int fd : {inFd_, outFd_, errFd_}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

ProgramResult RunningProgram::wait() {
  // Set first so that the destructor never signals this pid after it has been reaped, when the
  // system may have given it to another process.
  waited_ = true;
  ProgramResult res = std::move(res_);
  if (pid_ < 0) return res;
  const ProgramOptions& opts = opts_;
  int inFd = std::exchange(inFd_, -1);
  std::size_t written = 0;
  if (opts.input.empty() && opts.closeInput) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of input larger than the pipe holds could deadlock: the child stuck on its
    // full output, this side not reading it.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // A child that ignores its input must not get a SIGPIPE'd test runner.
  signal(SIGPIPE, SIG_IGN);

  int outFd = std::exchange(outFd_, -1), errFd = std::exchange(errFd_, -1);
  // The loop runs until both outputs reach end of file, not until the program exits, so a
  // descendant that still holds one keeps it going, at most to the deadline.
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      kill(-pid_, SIGKILL);
      break;
    }
    std::vector<pollfd> fds;
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    if (inFd >= 0 && written < opts.input.size()) fds.push_back({inFd, POLLOUT, 0});
    // Waits at most 100 ms per round: with 30000 ms left it polls for 100, with 40 left for 40.
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 100)));
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        ssize_t w = write(inFd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // An error such as EPIPE, when the child has closed its input, counts the rest as written,
        // so the pipe is not polled again.
        if (w < 0 && errno != EAGAIN) written = opts.input.size();
        if (written == opts.input.size() && opts.closeInput) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(p.fd, buf, sizeof buf);
      std::string& dst = p.fd == outFd ? res.out : res.err;
      if (r > 0) {
        dst.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        close(p.fd);
        if (p.fd == outFd) outFd = -1; else errFd = -1;
      }
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (inFd >= 0) close(inFd);
  // After a timeout kill exitCode normally stays -1 and signal is SIGKILL; timedOut tells this
  // from a kill by someone else.
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& opts) {
  return startProgram(path, args, opts).wait();
}

}  // namespace aq::testing
