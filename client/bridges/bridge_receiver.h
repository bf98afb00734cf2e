// The two loops a supervised bridge adds: a receiver that moves service
// events into the inbox and an image archiver, both reporting to the health
// reporter, so that the message loop only reads the local inbox. BridgeRun
// (bridge_run.h) starts them when a supervisor runs the bridge.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/bridges/health_reporter.h"
#include "client/core/api_client.h"

namespace aq::bridges {

inline constexpr std::chrono::seconds kReceiveDeadline{12};
inline constexpr std::chrono::seconds kReceivePassLimit{10};

// A loop's result as the bridge's health sees it: file-system and coded
// errors as they are, every other failure through codexServiceError.
Status receiverResult(const Status& result);

// Starts the archiver, then the receiver, each in a thread of its own; both
// end when cancel is cancelled (or a blocking failure cancels it) and are
// joined by join() or the destructor, the receiver before the archiver.
class BridgeReceiver {
 public:
  BridgeReceiver(BridgeHealth& health, const Client& client, std::string profileDir,
                 std::shared_ptr<CancelToken> cancel, std::chrono::nanoseconds interval,
                 Clock& clock = systemClock());
  ~BridgeReceiver() { join(); }
  BridgeReceiver(const BridgeReceiver&) = delete;
  BridgeReceiver& operator=(const BridgeReceiver&) = delete;
  void join();

 private:
  void receive();
  void archive();

  BridgeHealth& health_;
  Client client_;
  std::string profileDir_;
  std::shared_ptr<CancelToken> cancel_;
  std::chrono::nanoseconds interval_;
  Clock& clock_;
  std::thread archiver_;
  std::thread receiver_;
};

}  // namespace aq::bridges
