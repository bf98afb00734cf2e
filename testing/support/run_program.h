// Runs a program as a user would for end-to-end tests: given words, extra
// environment and standard input; captures output, errors and exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace aq::testing {

struct ProgramResult {
  int exitCode = -1;      // -1 when killed by a signal or not started
  int signal = 0;
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct ProgramOptions {
  // Variables to set (value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  bool closeInput = true;  // close standard input after writing `input`
  std::chrono::milliseconds timeout{30000};
};

// A started program. wait() writes its input, collects its output and reaps it;
// a program never waited for is killed and reaped when the handle goes.
class RunningProgram {
 public:
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram& operator=(RunningProgram&&) = delete;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram();

  // The process id; -1 when the program could not be started.
  int pid() const { return pid_; }
  // Runs until the program ends or the timeout (counted from the start) has
  // passed, when its process group is killed. Call once.
  ProgramResult wait();

 private:
  friend RunningProgram startProgram(const std::string&, const std::vector<std::string>&,
                                     const ProgramOptions&);
  RunningProgram() = default;
  int pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  ProgramOptions opts_;
  std::chrono::steady_clock::time_point deadline_;
  ProgramResult res_;  // holds the reason when the start failed
  bool waited_ = false;
};

RunningProgram startProgram(const std::string& path, const std::vector<std::string>& args,
                            const ProgramOptions& opts = {});

// startProgram, then wait.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& opts = {});

}  // namespace aq::testing
