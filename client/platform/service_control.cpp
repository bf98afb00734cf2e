#include "client/platform/service_control.h"

namespace aq::platform {

const ErrorIdentity kErrServicesUnavailable{"Windows services are not available on this platform"};

void ServiceRequests::push(ServiceRequest request) {
  MutexLock lock(mu_);
  queue_.push_back(request);
  cv_.notifyAll();
}

void ServiceRequests::close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.notifyAll();
}

ServiceRequests::Taken ServiceRequests::next(CancelToken& wake) {
  // The callback takes mu_ only after the token has marked itself cancelled,
  // so checking the token under mu_ cannot miss the wake-up.
  const std::uint64_t hook = wake.onCancel([this] {
    MutexLock lock(mu_);
    cv_.notifyAll();
  });
  Taken taken{Next::Woken};
  {
    MutexLock lock(mu_);
    while (queue_.empty() && !closed_ && !wake.cancelled()) cv_.wait(mu_);
    if (!queue_.empty()) {
      taken = Taken{Next::Request, queue_.front()};
      queue_.pop_front();
    } else if (closed_) {
      taken = Taken{Next::Closed};
    }
  }
  if (hook != 0) wake.remove(hook);
  return taken;
}

}  // namespace aq::platform
