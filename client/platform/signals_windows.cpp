#include "client/platform/signals.h"

#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/platform/windows_support.h"

namespace aq::platform {

namespace {

Mutex gMu;
std::shared_ptr<CancelToken> gToken AQ_GUARDED_BY(gMu);
bool gInstalled AQ_GUARDED_BY(gMu) = false;

// The system runs console control handlers on a thread of their own, so the
// token can be cancelled right here.
BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::shared_ptr<CancelToken> token;
      {
        MutexLock lock(gMu);
        token = gToken;
      }
      if (!token) return FALSE;
      token->cancel();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// The files RemoveOnSignal guards. Control handlers run on a thread of their
// own, so a plain lock is enough here.
Mutex gGuardMu;
std::vector<std::wstring> gGuarded AQ_GUARDED_BY(gGuardMu);
bool gGuardInstalled AQ_GUARDED_BY(gGuardMu) = false;

// Runs before the interrupt handler (the last one added runs first) and
// passes every event on: the files go whether or not the process then ends.
BOOL WINAPI removeGuarded(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    MutexLock lock(gGuardMu);
    for (const std::wstring& path : gGuarded) {
      if (!path.empty()) ::DeleteFileW(path.c_str());
    }
  }
  return FALSE;
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  MutexLock lock(gGuardMu);
  if (!gGuardInstalled) gGuardInstalled = ::SetConsoleCtrlHandler(removeGuarded, TRUE) != 0;
  for (std::size_t i = 0; i < gGuarded.size(); ++i) {
    if (gGuarded[i].empty()) {
      gGuarded[i] = win::widen(path);
      slot_ = static_cast<int>(i);
      return;
    }
  }
  gGuarded.push_back(win::widen(path));
  slot_ = static_cast<int>(gGuarded.size() - 1);
}

RemoveOnSignal::~RemoveOnSignal() {
  MutexLock lock(gGuardMu);
  if (slot_ >= 0) gGuarded[static_cast<std::size_t>(slot_)].clear();
}

std::shared_ptr<CancelToken> interruptToken() {
  MutexLock lock(gMu);
  if (gToken) return gToken;
  gToken = std::make_shared<CancelToken>();
  if (!gInstalled) gInstalled = ::SetConsoleCtrlHandler(onControl, TRUE) != 0;
  return gToken;
}

void restoreDefaultSignals() {
  MutexLock lock(gMu);
  if (gInstalled) ::SetConsoleCtrlHandler(onControl, FALSE);
  gInstalled = false;
  gToken.reset();
}

// Writes to a closed pipe already fail with an error on Windows.
void ignoreBrokenPipes() {}

}  // namespace aq::platform
