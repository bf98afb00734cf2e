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
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& [id, fn] : callbacks_) run.push_back(std::move(fn));
    callbacks_.clear();
  }
  cv_.notify_all();
  for (auto& fn : run) fn();
}

bool CancelToken::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

uint64_t CancelToken::onCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(handle);
}

bool CancelToken::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

}  // namespace aq
