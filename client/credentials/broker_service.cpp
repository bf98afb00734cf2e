#include "client/credentials/broker_service.h"

#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/broker_entry.h"

namespace aq::credentials {

namespace {

using platform::ServiceExit;
using platform::ServiceRequest;
using platform::ServiceRequests;
using platform::ServiceState;
using platform::ServiceStatus;

// What the broker task tells the handler. `ready` and `ended` are each
// cancelled once; `readyOrEnded` by whichever comes first, so that the start
// waits for one thing.
struct BrokerSignals {
  std::shared_ptr<CancelToken> readyOrEnded = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> ready = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> ended = std::make_shared<CancelToken>();
};

// Long enough that a wait for the broker's start never wakes for nothing in
// practice; the loop around it keeps waiting regardless.
constexpr std::chrono::hours kStartWaitSlice{1};

class CancelOnExit {
 public:
  explicit CancelOnExit(std::shared_ptr<CancelToken> ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_->cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  std::shared_ptr<CancelToken> ctx_;
};

}  // namespace

credentialWindowsService::credentialWindowsService(const Client& client, std::string dir, std::string listen,
                                                   std::string token)
    : client_(&client),
      dir_(std::move(dir)),
      listen_(std::move(listen)),
      token_(std::move(token)),
      clock_(&systemClock()) {
  run_ = [this](const std::shared_ptr<CancelToken>& ctx, const std::function<void()>& ready) {
    return runCredentialBroker(*client_, dir_, listen_, token_, ctx, ready);
  };
}

credentialWindowsService::credentialWindowsService(BrokerRunner run, Clock& clock)
    : run_(std::move(run)), clock_(&clock) {}

credentialWindowsService::~credentialWindowsService() {
  if (broker_.joinable()) broker_.join();
}

ServiceExit credentialWindowsService::Execute(const std::vector<std::string>&, ServiceRequests& requests,
                                              platform::ServiceStatusSink& statuses) {
  statuses.report(ServiceStatus{ServiceState::StartPending, 0, 0, kServiceWaitHintMs});

  // A handler run twice (the manager does not, tests might) waits for the
  // broker of the first run, whose context its return has cancelled.
  if (broker_.joinable()) broker_.join();
  auto ctx = std::make_shared<CancelToken>();
  CancelOnExit cancelOnExit(ctx);
  BrokerSignals signals;
  broker_ = std::thread([run = run_, ctx, signals] {
    // The broker's own error stays with the broker: the service reports only
    // that it ended.
    (void)run(ctx, [signals] {
      signals.ready->cancel();
      signals.readyOrEnded->cancel();
    });
    signals.ended->cancel();
    signals.readyOrEnded->cancel();
  });

  while (!signals.readyOrEnded->waitFor(kStartWaitSlice)) {
  }
  if (!signals.ready->cancelled()) return ServiceExit{false, 1};

  const ServiceStatus running{ServiceState::Running,
                              platform::kServiceAcceptStop | platform::kServiceAcceptShutdown, 0, 0};
  statuses.report(running);
  for (;;) {
    const ServiceRequests::Taken taken = requests.next(*signals.ended);
    if (taken.what != ServiceRequests::Next::Request) return ServiceExit{false, 1};
    if (taken.request == ServiceRequest::Interrogate) {
      statuses.report(running);
      continue;
    }
    if (taken.request == ServiceRequest::Stop || taken.request == ServiceRequest::Shutdown) break;
  }

  ctx->cancel();
  // No time limit: the manager is told every few seconds that the stop is
  // still under way, for as long as the broker takes to end.
  ServiceStatus stopping{ServiceState::StopPending, 0, 0, kServiceWaitHintMs};
  statuses.report(stopping);
  while (!clock_->sleepFor(kServiceStopReportEvery, signals.ended.get())) {
    ++stopping.checkpoint;
    statuses.report(stopping);
  }
  return ServiceExit{false, 0};
}

Status runCredentialWindowsService(const Client& client, const std::string& profileDirectory,
                                   const std::string& listen, const std::string& tokenFile,
                                   const std::string& serviceName) {
  const Error unavailable = Error::fixed(kErrSecureInputUnavailable);
  if (!validProfileName(serviceName)) return unavailable;
  Result<bool> asService = platform::runningAsService(serviceName);
  if (!asService.ok() || !*asService) return unavailable;
  credentialWindowsService service(client, profileDirectory, listen, tokenFile);
  Status dispatched = platform::runServiceDispatcher(
      serviceName, [&service](const std::vector<std::string>& arguments, ServiceRequests& requests,
                              platform::ServiceStatusSink& statuses) {
        return service.Execute(arguments, requests, statuses);
      });
  if (!dispatched.ok()) return unavailable;
  return Status();
}

}  // namespace aq::credentials
