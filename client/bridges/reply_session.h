// The auto-reply lease: a host tells the service that one of its runtimes
// answers messages unattended. The service lets the lease lapse within two
// minutes unless it is claimed again, so a long-running host keeps it with a
// ReplySession that renews it on a fixed interval.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/mutex.h"
#include "client/core/api_client.h"
#include "client/core/args.h"

namespace aq {

extern const ErrorIdentity kErrInvalidRuntimeID;         // "runtime_id must contain 16–128 ..."
extern const ErrorIdentity kErrInvalidLeaseResponse;     // "invalid auto-reply lease response"
extern const ErrorIdentity kErrInvalidLeaseExpiry;       // "invalid auto-reply lease expiry"
extern const ErrorIdentity kErrReplySessionUsage;        // "reply-session requires ..."
extern const ErrorIdentity kErrReplySessionClosed;       // "auto-reply session is closed"

inline constexpr std::chrono::seconds kLeaseRequestTimeout{5};
inline constexpr std::chrono::seconds kLeaseMaxAhead{120};
inline constexpr std::chrono::seconds kLeaseRenewInterval{20};

struct ReplySessionAnswer {
  std::string runtimeID;
  bool autoReplyReady = false;
  std::string expiresAt;  // empty on a release
};

// A profile with only the client's server URL, agent token, device and
// instance identifiers: what the lease and report clients are made from.
Profile credentialProfile(const Client& client);

// A client that keeps only the server URL, token, device and instance of
// `client`, with a 5 s limit on each exchange.
Result<Client> leaseClient(const Client& client);

// One claim (ready) or release (!ready) through `client` as it is; the
// answer's expiry is judged against `clock`.
Result<ReplySessionAnswer> claimReplySession(const Client& client, const std::string& runtimeID,
                                             bool ready, Clock& clock = systemClock());

// `reply-session --runtime-id ID --ready true|false`: one request, one line.
Status runReplySessionCommand(const Client& client, const ParsedArgs& args, std::ostream& out);

// The lease keeper of one long-running host process.
class ReplySession {
 public:
  // No error: the host may claim readiness now.
  using Guard = std::function<Status()>;

  // Claims the lease and starts the renewal loop on its own thread. `parent`
  // (may be null) ends the loop when it is cancelled.
  static Result<std::unique_ptr<ReplySession>> start(const std::shared_ptr<CancelToken>& parent,
                                                     const Client& client,
                                                     std::chrono::nanoseconds interval, Guard guard,
                                                     Clock& clock = systemClock());

  ~ReplySession();  // closes, so the loop thread is always joined
  ReplySession(const ReplySession&) = delete;
  ReplySession& operator=(const ReplySession&) = delete;

  Status setReady(bool ready);
  // Ends the loop, waits for its final release and returns that release's error.
  Status close();
  // One queued renewal failure, without waiting.
  std::optional<Error> takeError();

  const std::string& runtimeID() const { return runtimeID_; }

 private:
  ReplySession(Client claim, Client release, Guard guard, Clock& clock);
  Status setReadyLocked(bool ready) AQ_REQUIRES(mu_);
  void run(std::chrono::nanoseconds interval);
  void offerError(Error err);

  Client claimClient_;
  Client releaseClient_;
  Guard guard_;
  Clock& clock_;
  std::string runtimeID_;
  std::shared_ptr<CancelToken> cancel_;

  Mutex mu_;
  bool ready_ AQ_GUARDED_BY(mu_) = false;
  bool claimed_ AQ_GUARDED_BY(mu_) = false;
  bool closed_ AQ_GUARDED_BY(mu_) = false;
  std::optional<Error> closeErr_ AQ_GUARDED_BY(mu_);

  Mutex errMu_;
  std::optional<Error> queued_ AQ_GUARDED_BY(errMu_);

  Mutex doneMu_;
  CondVar doneCv_;
  bool done_ AQ_GUARDED_BY(doneMu_) = false;
  std::thread loop_;
};

}  // namespace aq
