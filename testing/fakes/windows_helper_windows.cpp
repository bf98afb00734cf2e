/*
 * Starts the Windows helper program for the platform tests with its input and output piped, reads
 * the lines it prints and tells whether a given process still runs.
 */
#include "testing/fakes/windows_helper.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "testing/support/scratch.h"

namespace aq::testing {

std::string windowsHelperPath() {
#ifdef AQ_WINDOWS_HELPER
  std::string path = AQ_WINDOWS_HELPER;
#else
  std::string path = "aq_windows_helper.exe";
#endif
  return hostPath(path);
}

std::unique_ptr<platform::Process> startHelper(const std::vector<std::string>& args) {
  platform::SpawnOptions spawn;
  spawn.executable = windowsHelperPath();
  spawn.args = args;
  spawn.input = platform::StreamMode::Pipe;
  spawn.output = platform::StreamMode::Pipe;
  auto started = platform::spawnProcess(spawn);
  if (!started.ok()) {
    std::fprintf(stderr, "cannot start the helper: %s\n", started.error().message().c_str());
    std::abort();
  }
  return std::move(*started);
}

bool processRuns(unsigned long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // A process handle becomes signalled when the process ends, so a zero wait that times out means
  // it still runs.
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

std::string readLine(platform::Pipe& pipe) {
  std::string line;
  char c;
  for (;;) {
    // One byte at a time, so nothing behind the line end is taken from the next call.
    auto n = pipe.read(&c, 1);
    if (!n.ok() || *n == 0 || c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

}  // namespace aq::testing
