// Cancellation shared between a run mode, its threads and its transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "client/base/mutex.h"

#include "client/base/error.h"

namespace aq {

// The error of work that ended because its context was cancelled.
extern const ErrorIdentity kErrCancelled;  // "context canceled"

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  ~CancelToken();

  // A token that is cancelled when this one is (and may be cancelled alone).
  // This token must be owned by a shared_ptr.
  std::shared_ptr<CancelToken> child();

  void cancel();
  bool cancelled() const;

  // Runs fn once when the token is cancelled, at once if it already is. fn runs
  // on the cancelling thread and must not block. Returns a handle for remove().
  uint64_t onCancel(std::function<void()> fn);
  void remove(uint64_t handle);

  // Sleeps up to d; returns true when cancelled (at once or during the wait).
  bool waitFor(std::chrono::nanoseconds d) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool cancelled_ AQ_GUARDED_BY(mu_) = false;
  uint64_t next_ AQ_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ AQ_GUARDED_BY(mu_);
  std::shared_ptr<CancelToken> parent_;
  uint64_t parentHandle_ = 0;
};

}  // namespace aq
