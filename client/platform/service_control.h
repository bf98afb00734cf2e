// The Windows service control manager as a service sees it: whether this
// process was started as a service, the dispatcher for one named service, the
// control requests it sends and the status reports it expects back. Elsewhere
// there is no such manager and the entry points say so.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/error.h"
#include "client/base/mutex.h"

namespace aq::platform {

// "Windows services are not available on this platform"
extern const ErrorIdentity kErrServicesUnavailable;

// Service states and accepted controls by the numbers the manager uses.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};
inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;

// One status report; what a moment does not name stays 0.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t waitHintMs = 0;

  bool operator==(const ServiceStatus&) const = default;
};

enum class ServiceRequest { Stop, Shutdown, Interrogate, Other };

// The control requests from the manager to the service, in arrival order.
// The manager's thread pushes; the service's handler takes them one at a time.
class ServiceRequests {
 public:
  void push(ServiceRequest request) AQ_EXCLUDES(mu_);
  // No request follows; next() answers Closed once the queue is drained.
  void close() AQ_EXCLUDES(mu_);

  enum class Next { Request, Closed, Woken };
  struct Taken {
    Next what;
    ServiceRequest request = ServiceRequest::Other;  // when what is Request
  };
  // Waits for the next request, the close of the queue or the cancellation
  // of wake, whichever comes first; a pending request wins.
  Taken next(CancelToken& wake) AQ_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<ServiceRequest> queue_ AQ_GUARDED_BY(mu_);
  bool closed_ AQ_GUARDED_BY(mu_) = false;
};

// Where the service's status reports go.
class ServiceStatusSink {
 public:
  virtual ~ServiceStatusSink() = default;
  virtual void report(const ServiceStatus& status) = 0;
};

// What a service handler ends with; the dispatcher reports the service
// stopped with it.
struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t code = 0;
};

// The handler of one service: its start arguments, the requests, the sink.
using ServiceHandler =
    std::function<ServiceExit(const std::vector<std::string>&, ServiceRequests&, ServiceStatusSink&)>;

// Whether this process is the one the manager runs the service `name` in (a
// console start is not). kErrServicesUnavailable where there is no manager.
Result<bool> runningAsService(const std::string& name);

// Connects to the manager and runs `handler` for the service `name` until it
// has returned and the stop has been reported. kErrServicesUnavailable where
// there is no manager.
Status runServiceDispatcher(const std::string& name, ServiceHandler handler);

}  // namespace aq::platform
