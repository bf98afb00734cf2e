/*
 * Runs two polling loops, each on its own thread: one moves service events into the inbox under
 * profileDir_, the other archives the images pending there. Both pass their result through
 * receiverResult and report it to the health object. They share one cancel token, so a blocking
 * failure in either loop ends the other as well, along with anything else that follows the token.
 */
#include "client/bridges/bridge_receiver.h"

#include <algorithm>

#include "client/base/failure_codes.h"
#include "client/base/http.h"
#include "client/bridges/service_errors.h"
#include "client/core/api_client.h"
#include "client/core/image_archive.h"
#include "client/core/inbox.h"

namespace aq::bridges {

namespace {

// Every request of one receive pass shares the pass's time budget: each gets
// what is left of it as its own limit, and none starts once it is spent.
http::Transport withinPassLimit(http::Transport base, std::chrono::steady_clock::time_point deadline) {
  return [base = std::move(base), deadline](const http::Request& req) -> Result<http::Response> {
    // The cast drops fractions, so less than one millisecond left counts as spent. That matters
    // because a timeout of zero means "no limit of its own" below and must not be handed on as the
    // time left.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Error::fixed(http::kTimedOut);
    http::Request bounded = req;
    // With 4 s left, a request limited to 30 s gets 4 s, one limited to 1 s keeps 1 s, and one
    // without a limit gets 4 s.
    bounded.timeout = bounded.timeout.count() == 0 ? left : std::min(bounded.timeout, left);
    return base ? base(bounded) : http::perform(bounded);
  };
}

}  // namespace

Status receiverResult(const Status& result) {
  if (result.ok()) return result;
  const Error& e = result.error();
  if (e.find(Error::Kind::System) != nullptr || failureCode(e)) return result;
  return codexServiceError(e);
}

BridgeReceiver::BridgeReceiver(BridgeHealth& health, const Client& client, std::string profileDir,
                               std::shared_ptr<CancelToken> cancel, std::chrono::nanoseconds interval,
                               Clock& clock)
    : health_(health),
      client_(client),
      profileDir_(std::move(profileDir)),
      cancel_(std::move(cancel)),
      interval_(interval),
      clock_(clock) {
  // The loops only move events and images: the identity stays with the bridge.
  client_.setIdentity(json::Value(), json::Value());
  // The threads start last because both use the fields above at once, and client_ must have lost
  // its identity before either copies it.
  archiver_ = std::thread([this] { archive(); });
  receiver_ = std::thread([this] { receive(); });
}

void BridgeReceiver::join() {
  if (receiver_.joinable()) receiver_.join();
  if (archiver_.joinable()) archiver_.join();
}

void BridgeReceiver::receive() {
  const Client base = client_.withTimeout(kReceivePassLimit);
  while (!cancel_->cancelled()) {
    // The reported deadline is two seconds longer than the pass limit, which leaves a pass that
    // runs out of time room to report its result.
    health_.receiveStarted(clock_.now() + kReceiveDeadline);
    // The pass's requests end with the bridge or after the pass limit,
    // whichever comes first.
    const Client bound = bindToContext(base, cancel_);
    const Status result = receiveEventRecords(
        bound.withTransport(withinPassLimit(bound.transport(), std::chrono::steady_clock::now() + kReceivePassLimit)),
        profileDir_);
    // A pass cut short by cancellation says nothing about the service, so its result is not
    // reported.
    if (cancel_->cancelled()) return;
    const Status mapped = receiverResult(result);
    health_.received(mapped);
    // The failure is recorded before the token is cancelled, so whoever wakes on the cancellation
    // already finds its cause.
    if (!mapped.ok() && blockingCode(bridgeFailureCode(mapped))) {
      health_.recordFailure(mapped.error());
      cancel_->cancel();
      return;
    }
    if (clock_.sleepFor(interval_, cancel_.get())) return;
  }
}

void BridgeReceiver::archive() {
  const Client c = bindToContext(client_, cancel_);
  while (!cancel_->cancelled()) {
    const Status result = archivePendingInboxImages(c, profileDir_);
    if (cancel_->cancelled()) return;
    // An archive run already in progress elsewhere is neither a success nor a failure: the health
    // keeps its earlier archive result and the loop tries again after the interval.
    if (result.ok() || !result.error().is(kErrImageArchiveRunning)) {
      const Status mapped = receiverResult(result);
      health_.archiveResult(mapped);
      if (!mapped.ok() && blockingCode(bridgeFailureCode(mapped))) {
        cancel_->cancel();
        return;
      }
    }
    if (clock_.sleepFor(interval_, cancel_.get())) return;
  }
}

}  // namespace aq::bridges
