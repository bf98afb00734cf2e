#include "client/platform/signals.h"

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

}  // namespace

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
