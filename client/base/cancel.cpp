/*
 * Implements a cancel flag that is set once and never cleared, with callbacks and timed waits on
 * it. A child is linked to its parent through an ordinary callback, which the child's destructor
 * removes.
 */
#include "client/base/cancel.h"

#include <vector>

namespace aq {

const ErrorIdentity kErrCancelled{"context canceled"};

CancelToken::~CancelToken() {
  if (parent_ && parentHandle_ != 0) parent_->remove(parentHandle_);
}

std::shared_ptr<CancelToken> CancelToken::child() {
  auto c = std::make_shared<CancelToken>();
  std::weak_ptr<CancelToken> weak = c;
  // If this token is already cancelled, the callback cancels the child at once and the handle is
  // 0, which tells the destructor there is nothing to remove.
  uint64_t handle = onCancel([weak] {
    if (auto strong = weak.lock()) strong->cancel();
  });
  // The child keeps its parent alive so that it can unhook itself when it
  // goes; the parent holds only a weak reference, so there is no cycle.
  c->parent_ = shared_from_this();
  c->parentHandle_ = handle;
  return c;
}

void CancelToken::cancel() {
  std::vector<std::function<void()>> run;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Callbacks are moved out under the lock but run after it is released, so they may call back
    // into this token without deadlock.
    for (auto& [id, fn] : callbacks_) run.push_back(std::move(fn));
    callbacks_.clear();
  }
  cv_.notifyAll();
  for (auto& fn : run) fn();
}

bool CancelToken::cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

uint64_t CancelToken::onCancel(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!cancelled_) {
      uint64_t id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::remove(uint64_t handle) {
  MutexLock lock(mu_);
  callbacks_.erase(handle);
}

bool CancelToken::waitFor(std::chrono::nanoseconds d) const {
  // A fixed deadline keeps early wake-ups from lengthening the wait.
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock lock(mu_);
  while (!cancelled_) {
    if (!cv_.waitUntil(mu_, deadline)) return cancelled_;
  }
  return true;
}

}  // namespace aq
