/*
 * Runs a loop that checks for a client update on each tick and passes a status worth announcing to
 * a notifier. Ticks come either from a source that follows the steady clock or from a queue filled
 * by hand, and both give nullopt on cancellation. The started form runs the loop on its own thread
 * with a child cancel token; that thread and the handle share a done flag, set after the loop has
 * returned.
 */
#include "client/core/update_monitor.h"

#include <deque>

#include "client/core/update_check.h"

namespace aq {

// A zero or negative period becomes one nanosecond, because next() divides by it.
UpdateTicker::UpdateTicker(std::chrono::nanoseconds period, Clock& clock)
    : period_(period > std::chrono::nanoseconds::zero() ? period : std::chrono::nanoseconds(1)),
      clock_(clock),
      due_(std::chrono::steady_clock::now() + period_) {}

std::optional<TimePoint> UpdateTicker::next(CancelToken& cancel) {
  auto now = std::chrono::steady_clock::now();
  if (due_ > now) {
    if (cancel.waitFor(due_ - now)) return std::nullopt;
    now = std::chrono::steady_clock::now();
  } else if (cancel.cancelled()) {
    return std::nullopt;
  }
  due_ += period_;
  // Skips the missed beats but stays on the original grid. With a 20 ms period, due_ at 40 and now
  // at 105, it adds (65 / 20 + 1) * 20 = 80, so the next tick falls at 120.
  if (due_ <= now) due_ += ((now - due_) / period_ + 1) * period_;
  return clock_.now();
}

struct UpdateTickQueue::State {
  Mutex mu;
  CondVar cv;
  std::deque<TimePoint> ticks AQ_GUARDED_BY(mu);
  bool closed AQ_GUARDED_BY(mu) = false;
};

UpdateTickQueue::UpdateTickQueue() : st_(std::make_shared<State>()) {}

void UpdateTickQueue::push(TimePoint t) {
  {
    MutexLock lock(st_->mu);
    st_->ticks.push_back(t);
  }
  st_->cv.notifyAll();
}

void UpdateTickQueue::close() {
  {
    MutexLock lock(st_->mu);
    st_->closed = true;
  }
  st_->cv.notifyAll();
}

std::optional<TimePoint> UpdateTickQueue::next(CancelToken& cancel) {
  std::shared_ptr<State> st = st_;
  // Takes the mutex before notifying, so a cancellation cannot slip in between the waiter's test
  // of its condition and its wait.
  uint64_t wake = cancel.onCancel([st] {
    MutexLock lock(st->mu);
    st->cv.notifyAll();
  });
  std::optional<TimePoint> out;
  {
    MutexLock lock(st->mu);
    while (st->ticks.empty() && !st->closed && !cancel.cancelled()) st->cv.wait(st->mu);
    // Cancellation wins over waiting ticks, which then stay in the queue.
    if (!st->ticks.empty() && !cancel.cancelled()) {
      out = st->ticks.front();
      st->ticks.pop_front();
    }
  }
  cancel.remove(wake);
  return out;
}

void runClientUpdateMonitor(CancelToken& cancel, const Client& client, const std::string& profileDir,
                            UpdateTickSource& ticks, const UpdateNotifier& notifier,
                            const std::vector<UpdateGate>& gates) {
  while (!cancel.cancelled()) {
    std::optional<TimePoint> tick = ticks.next(cancel);
    if (!tick || cancel.cancelled()) return;
    // The quiet check refreshes the record whether or not anyone can be told;
    // the notifying one marks a version only when it can be delivered, so a
    // closed gate keeps the announcement for later.
    ClientUpdateStatus status = checkClientUpdateFor(client, profileDir, kClientVersion,
                                                     kBuildPlatform, kBuildArch, *tick, false);
    // Only the first gate is consulted, and an empty function there counts as closed.
    if (gates.empty() || (gates.front() && gates.front()())) {
      status = checkClientUpdateFor(client, profileDir, kClientVersion, kBuildPlatform, kBuildArch,
                                    *tick, true);
    }
    if (status.notifyAgent && !cancel.cancelled() && notifier) notifier(status);
  }
}

UpdateMonitor::~UpdateMonitor() {
  // A moved-from handle has neither a token nor a running thread, so both steps are skipped for
  // it.
  if (cancel_) cancel_->cancel();
  if (thread_.joinable()) thread_.join();
}

bool UpdateMonitor::done() const {
  MutexLock lock(done_->mu);
  return done_->done;
}

void UpdateMonitor::wait() const {
  MutexLock lock(done_->mu);
  while (!done_->done) done_->cv.wait(done_->mu);
}

bool UpdateMonitor::waitFor(std::chrono::nanoseconds d) const {
  MutexLock lock(done_->mu);
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!done_->done) {
    if (!done_->cv.waitUntil(done_->mu, deadline)) return done_->done;
  }
  return true;
}

UpdateMonitor startClientUpdateMonitor(const std::shared_ptr<CancelToken>& cancel,
                                       const Client& client, const std::string& profileDir,
                                       UpdateNotifier notifier, std::vector<UpdateGate> gates,
                                       UpdateMonitorOptions options) {
  UpdateMonitor m;
  m.cancel_ = cancel->child();
  m.done_ = std::make_shared<UpdateMonitor::Done>();
  // The thread owns what it captures except the clock, which is reached through a pointer and must
  // outlive the monitor.
  m.thread_ = std::thread([token = m.cancel_, done = m.done_, c = client.withServerOnly(),
                           dir = profileDir, notifier = std::move(notifier), gates = std::move(gates),
                           options = std::move(options)] {
    UpdateTicker ticker(options.tick, *options.clock);
    runClientUpdateMonitor(*token, c, dir, ticker, notifier, gates);
    {
      MutexLock lock(done->mu);
      done->done = true;
    }
    done->cv.notifyAll();
  });
  return m;
}

}  // namespace aq
