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

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args,
                         const ProgramOptions& opts = {});

}  // namespace aq::testing
