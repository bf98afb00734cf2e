// The helper program of the Windows platform tests (testing/fakes/windows_helper_main.cpp),
// started as "another process".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/platform/process.h"

namespace aq::testing {

// The helper's path in the host's own form.
std::string windowsHelperPath();

// Starts the helper with piped streams in a job of its own; aborts the test
// program when it cannot start.
std::unique_ptr<platform::Process> startHelper(const std::vector<std::string>& args);

// True while the process with this identifier runs.
bool processRuns(unsigned long pid);

// The next line the helper prints (without its line end); empty at its end.
std::string readLine(platform::Pipe& pipe);

}  // namespace aq::testing
