#include "client/platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "client/base/mutex.h"

namespace aq::platform {

namespace {

// The handler may only do async-signal-safe work, so it writes one byte to a
// pipe and a watcher thread does the cancelling.
int gWakeFd = -1;

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = ::write(gWakeFd, &byte, 1);
  (void)ignored;  // a full pipe already holds a pending wake-up
  errno = saved;
}

Mutex gMu;
std::shared_ptr<CancelToken> gToken AQ_GUARDED_BY(gMu);
int gReadFd AQ_GUARDED_BY(gMu) = -1;

void watch(int readFd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::shared_ptr<CancelToken> token;
    {
      MutexLock lock(gMu);
      token = gToken;
    }
    if (token) token->cancel();
  }
}

void setHandlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

std::shared_ptr<CancelToken> interruptToken() {
  MutexLock lock(gMu);
  if (gToken) return gToken;
  if (gReadFd < 0) {
    int fds[2];
    // Without a pipe interrupts cannot be caught; the default effect (ending
    // the process) is kept, and the token simply never cancels.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::make_shared<CancelToken>();
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    gReadFd = fds[0];
    gWakeFd = fds[1];
    std::thread(watch, gReadFd).detach();
  }
  gToken = std::make_shared<CancelToken>();
  setHandlers(onSignal);
  return gToken;
}

void restoreDefaultSignals() {
  MutexLock lock(gMu);
  setHandlers(SIG_DFL);
  gToken.reset();
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace aq::platform
