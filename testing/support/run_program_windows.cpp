/*
 * Runs a child program with piped standard streams and collects its output and exit code.
 * startProgram files the process object in a table under its process id, and the handle it returns
 * keeps that id, the options and a deadline counted from the start. Either wait or the destructor
 * takes the object out again and so becomes its one owner.
 */
#include "testing/support/run_program.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "client/platform/process.h"

// The Windows form runs the program through the platform layer, whose child
// lives in a job of its own, so a deadline ends everything it started.
namespace aq::testing {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> buildEnv(const ProgramOptions& opts) {
  // Windows names are the same whatever their case.
  std::map<std::string, std::string> env;
  for (const auto& kv : platform::currentEnvironment()) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // The upper-case key serves lookup only, and the entry keeps its own spelling. With Path=C:\a
    // inherited, an override named PATH meets the same key and replaces it instead of adding a
    // second entry.
    env[upper(kv.substr(0, eq))] = kv;
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[upper(k)] = k + "=" + *v;
    } else {
      env.erase(upper(k));
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(v);
  return out;
}

// The started children by identifier: the handle's fields are only numbers.
std::mutex gMu;
// Callers hold gMu while they use the map. It is never deleted, so static destructors at exit
// cannot find it gone.
std::map<int, std::unique_ptr<platform::Process>>& children() {
  static auto* m = new std::map<int, std::unique_ptr<platform::Process>>;
  return *m;
}

// Moves ownership to the caller, so the child is waited for or destroyed with gMu released. Null
// when it was already taken.
std::unique_ptr<platform::Process> takeChild(int pid) {
  std::lock_guard<std::mutex> lock(gMu);
  auto it = children().find(pid);
  if (it == children().end()) return nullptr;
  auto p = std::move(it->second);
  children().erase(it);
  return p;
}

}  // namespace

RunningProgram startProgram(const std::string& path, const std::vector<std::string>& args,
                            const ProgramOptions& opts) {
  RunningProgram prog;
  prog.opts_ = opts;
  prog.deadline_ = std::chrono::steady_clock::now() + opts.timeout;
  platform::SpawnOptions spawn;
  spawn.executable = path;
  spawn.args = args;
  spawn.environment = buildEnv(opts);
  spawn.input = platform::StreamMode::Pipe;
  spawn.output = platform::StreamMode::Pipe;
  spawn.errorOutput = platform::StreamMode::Pipe;
  spawn.ownProcessGroup = true;
  auto started = platform::spawnProcess(spawn);
  if (!started.ok()) {
    prog.res_.err = started.error().message();
    return prog;
  }
  prog.pid_ = (*started)->pid();
  std::lock_guard<std::mutex> lock(gMu);
  children()[prog.pid_] = std::move(*started);
  return prog;
}

// The source is left with waited_ true and pid_ -1, so its destructor does not end the child that
// now belongs here.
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
  // Dropping the handle kills the child's job and waits for it.
  takeChild(pid_);
}

ProgramResult RunningProgram::wait() {
  waited_ = true;
  ProgramResult res = std::move(res_);
  if (pid_ < 0) return res;
  auto proc = takeChild(pid_);
  if (!proc) return res;
  const ProgramOptions& opts = opts_;

  // Input and both outputs are served at the same time: a child stuck on a full output pipe stops
  // reading, and writing all the input first would then hang.
  std::thread writer([&] {
    if (!opts.input.empty()) (void)proc->input().write(opts.input);
    if (opts.closeInput) proc->input().close();
  });
  auto readAll = [](platform::Pipe& pipe, std::string& dst) {
    char buf[65536];
    for (;;) {
      auto n = pipe.read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      dst.append(buf, *n);
    }
  };
  std::thread outReader([&] { readAll(proc->output(), res.out); });
  std::thread errReader([&] { readAll(proc->errorOutput(), res.err); });

  // A deadline passed 20 ms ago gives -20, which is raised to 0, so the child is checked without
  // waiting.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  auto ended = proc->waitFor(std::max(left, std::chrono::milliseconds(0)));
  if (ended.ok() && !ended->has_value()) {
    res.timedOut = true;
    (void)proc->kill();
  }
  auto status = proc->wait();
  // The threads hold references to proc and res, so all three must end before this function
  // returns.
  writer.join();
  outReader.join();
  errReader.join();
  // After a timeout the status comes from the kill, so exitCode keeps its initial value.
  if (status.ok() && !res.timedOut) res.exitCode = status->code;
  return res;
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& opts) {
  return startProgram(path, args, opts).wait();
}

}  // namespace aq::testing
