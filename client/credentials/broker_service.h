// `credential-broker-service`: the credential broker run under the Windows
// service control manager, reporting start, running and stop with the
// timing the manager expects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/core/api_client.h"
#include "client/platform/service_control.h"

namespace aq::credentials {

// How long the manager is told to wait for the start and for each step of
// the stop, and how often the stop reports that it is still under way.
inline constexpr std::uint32_t kServiceWaitHintMs = 30000;
inline constexpr std::chrono::seconds kServiceStopReportEvery{5};

// Serves the broker until ctx ends; calls ready once it serves.
using BrokerRunner = std::function<Status(const std::shared_ptr<CancelToken>& ctx, const std::function<void()>& ready)>;

class credentialWindowsService {
 public:
  // The real broker for the profile directory, on the system clock.
  credentialWindowsService(const Client& client, std::string dir, std::string listen, std::string token);
  // Any broker and clock: the seam of the tests.
  credentialWindowsService(BrokerRunner run, Clock& clock);
  // Waits for the broker task: its context is cancelled by then, and the
  // broker wipes what it holds before it returns.
  ~credentialWindowsService();
  credentialWindowsService(const credentialWindowsService&) = delete;
  credentialWindowsService& operator=(const credentialWindowsService&) = delete;

  // The service control handler: start pending, running once the broker
  // serves, stop pending until it has ended after a stop or shutdown. The
  // start arguments are not used. Exit code 0 after a requested stop, 1 when
  // the broker ended by itself or the requests ended.
  platform::ServiceExit Execute(const std::vector<std::string>& arguments, platform::ServiceRequests& requests,
                                platform::ServiceStatusSink& statuses);

 private:
  const Client* client_ = nullptr;
  std::string dir_;
  std::string listen_;
  std::string token_;
  BrokerRunner run_;
  Clock* clock_;
  std::thread broker_;
};

// The command: the service name must match the profile-name pattern and the
// process must have been started by the service control manager; the
// dispatcher then runs the service until the manager has stopped it. Every
// refusal is kErrSecureInputUnavailable.
Status runCredentialWindowsService(const Client& client, const std::string& profileDirectory,
                                   const std::string& listen, const std::string& tokenFile,
                                   const std::string& serviceName);

}  // namespace aq::credentials
