#include "client/platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "client/base/mutex.h"

namespace aq::platform {

namespace {

// The handler may only do async-signal-safe work, so it writes one byte to a
// pipe and a watcher thread does the cancelling.
int gWakeFd = -1;

// Set while interruptToken() owns SIGINT and SIGTERM.
std::atomic<bool> gCatching{false};

// The files RemoveOnSignal guards. The handler reads them without a lock, so
// a slot's path is complete before it is armed and disarmed before reuse.
struct Slot {
  enum : int { kFree, kFilling, kArmed };
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
constexpr int kSlots = 16;
Slot gSlots[kSlots];

void removeArmed() {
  for (Slot& s : gSlots) {
    if (s.state.load(std::memory_order_acquire) == Slot::kArmed) ::unlink(s.path);
  }
}

bool anyArmed() {
  for (const Slot& s : gSlots) {
    if (s.state.load(std::memory_order_acquire) != Slot::kFree) return true;
  }
  return false;
}

void onSignal(int sig) {
  int saved = errno;
  if (gCatching.load() && (sig == SIGINT || sig == SIGTERM)) {
    char byte = 1;
    ssize_t ignored = ::write(gWakeFd, &byte, 1);
    (void)ignored;  // a full pipe already holds a pending wake-up
    errno = saved;
    return;
  }
  // The signal ends the process, as it would have without us, once the
  // guarded files are gone: it stays blocked until the handler returns.
  removeArmed();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  ::raise(sig);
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

void setHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

void setHandlers(void (*handler)(int)) {
  setHandler(SIGINT, handler);
  setHandler(SIGTERM, handler);
}

// Catches the ending signals that still have their default effect; ignored
// ones (nohup) stay ignored.
void catchEndingSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL) setHandler(sig, onSignal);
  }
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
  gCatching = true;
  setHandlers(onSignal);
  return gToken;
}

void restoreDefaultSignals() {
  MutexLock lock(gMu);
  gCatching = false;
  // While files are guarded the handler stays: it now removes them and then
  // gives the signal its default effect.
  if (!anyArmed()) setHandlers(SIG_DFL);
  gToken.reset();
}

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = Slot::kFree;
    if (!gSlots[i].state.compare_exchange_strong(expected, Slot::kFilling)) continue;
    std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
    gSlots[i].state.store(Slot::kArmed, std::memory_order_release);
    slot_ = i;
    break;
  }
  MutexLock lock(gMu);
  catchEndingSignals();
}

RemoveOnSignal::~RemoveOnSignal() {
  if (slot_ >= 0) gSlots[slot_].state.store(Slot::kFree, std::memory_order_release);
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace aq::platform
