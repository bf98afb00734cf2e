/*
 * Takes, renews and gives up the auto-reply lease through one POST endpoint. claimReplySession
 * does a single checked exchange: the command runs it once, while ReplySession repeats it for as
 * long as a host lives. After start, the caller's thread and the loop thread share the session
 * state under mu_, which stays held across the guard and the request, so their exchanges cannot
 * overlap. Cancelling the session's token ends the loop; it then sends a release if one is still
 * due and sets done_, for which close() waits.
 */
#include "client/bridges/reply_session.h"

#include <utility>

#include "client/base/patterns.h"
#include "client/base/time.h"
#include "client/core/output.h"
#include "client/core/storage.h"

namespace aq {

const ErrorIdentity kErrInvalidRuntimeID{
    "runtime_id must contain 16–128 ASCII letters, digits, underscores or hyphens"};
const ErrorIdentity kErrInvalidLeaseResponse{"invalid auto-reply lease response"};
const ErrorIdentity kErrInvalidLeaseExpiry{"invalid auto-reply lease expiry"};
const ErrorIdentity kErrReplySessionUsage{
    "reply-session requires --runtime-id ID and --ready true|false; only a verified continuous "
    "host may claim readiness"};
const ErrorIdentity kErrReplySessionClosed{"auto-reply session is closed"};

Profile credentialProfile(const Client& client) {
  Profile p;
  p.ServerURL = client.profile().ServerURL;
  p.Token = client.profile().Token;
  p.DeviceID = client.profile().DeviceID;
  p.InstanceID = client.profile().InstanceID;
  return p;
}

Result<Client> leaseClient(const Client& client) {
  AQ_ASSIGN(Client c, newClient(credentialProfile(client)));
  c = c.withTransport(client.transport()).withTimeout(kLeaseRequestTimeout);
  if (client.cancelToken()) c = c.withCancel(client.cancelToken());
  return c;
}

Result<ReplySessionAnswer> claimReplySession(const Client& client, const std::string& runtimeID,
                                             bool ready, Clock& clock) {
  // Checked before the body is built, so a malformed identifier costs no request.
  if (!matches(Pattern::kRuntimeID, runtimeID)) return Error::fixed(kErrInvalidRuntimeID);
  json::Value body = json::Value::record();
  body.set("runtime_id", runtimeID);
  body.set("ready", ready);
  json::Value answer;
  AQ_TRY(client.json("POST", "/v1/agent-reply-session", &body, &answer));

  ReplySessionAnswer out;
  const json::Value* id = answer.isObject() ? answer.find("runtime_id") : nullptr;
  const json::Value* flag = answer.isObject() ? answer.find("auto_reply_ready") : nullptr;
  const json::Value* expires = answer.isObject() ? answer.find("expires_at") : nullptr;
  // The answer must echo both values that were sent. A reply naming another runtime, or saying
  // false to a claim, counts as a failure although the request itself went through.
  if (!id || !id->isString() || id->asString() != runtimeID || !flag || !flag->isBool() ||
      flag->asBool() != ready) {
    return Error::fixed(kErrInvalidLeaseResponse);
  }
  // A missing or null expires_at passes here and becomes an empty string, which suits a release
  // but fails the time check of a claim.
  if (expires && !expires->isNull() && !expires->isString()) {
    return Error::fixed(kErrInvalidLeaseResponse);
  }
  out.runtimeID = runtimeID;
  out.autoReplyReady = ready;
  out.expiresAt = expires && expires->isString() ? expires->asString() : std::string();
  if (ready) {
    auto at = parseRFC3339(out.expiresAt);
    TimePoint now = clock.now();
    // The expiry must lie after now and at most 120 s ahead. At 10:00:00, an expiry of 10:02:00 is
    // accepted, while 10:02:01 and 10:00:00 itself are refused.
    if (!at.ok() || *at <= now || *at > now + kLeaseMaxAhead) {
      return Error::fixed(kErrInvalidLeaseExpiry);
    }
  } else if (!out.expiresAt.empty()) {
    return Error::fixed(kErrInvalidLeaseResponse);
  }
  return out;
}

Status runReplySessionCommand(const Client& client, const ParsedArgs& args, std::ostream& out) {
  std::string ready = args.flag("ready");
  // Only the exact lower-case words count, so "TRUE" ends here before a client is made.
  if (ready != "true" && ready != "false") return Error::fixed(kErrReplySessionUsage);
  AQ_ASSIGN(Client c, leaseClient(client));
  AQ_ASSIGN(ReplySessionAnswer a, claimReplySession(c, args.flag("runtime-id"), ready == "true"));
  json::Value line = json::Value::record();
  line.set("runtime_id", a.runtimeID);
  line.set("auto_reply_ready", a.autoReplyReady);
  if (!a.expiresAt.empty()) line.set("expires_at", a.expiresAt);
  return printJSON(out, line);
}

ReplySession::ReplySession(Client claim, Client release, Guard guard, Clock& clock)
    : claimClient_(std::move(claim)),
      releaseClient_(std::move(release)),
      guard_(std::move(guard)),
      clock_(clock),
      runtimeID_(secretID()) {}

Result<std::unique_ptr<ReplySession>> ReplySession::start(
    const std::shared_ptr<CancelToken>& parent, const Client& client,
    std::chrono::nanoseconds interval, Guard guard, Clock& clock) {
  if (parent && parent->cancelled()) return Error::fixed(kErrCancelled);
  std::shared_ptr<CancelToken> cancel = parent ? parent->child() : std::make_shared<CancelToken>();
  AQ_ASSIGN(Client claim, newClient(credentialProfile(client)));
  // With the token attached, cancelling also cuts off a claim in flight, so close() need not wait
  // for its answer.
  claim = claim.withTransport(client.transport()).withTimeout(kLeaseRequestTimeout).withCancel(cancel);
  // The release client has its own transport and no cancel token: the final
  // release must still go out after the host's context has ended.
  AQ_ASSIGN(Client release, newClient(credentialProfile(client)));
  release = release.withTimeout(kLeaseRequestTimeout);

  std::unique_ptr<ReplySession> s(new ReplySession(claim, release, std::move(guard), clock));
  s->cancel_ = cancel;
  Status first = s->setReady(true);
  // A release goes out whatever the failure was, even a guard's refusal. done_ has to be set by
  // hand because no loop will do it, and the destructor's close() would otherwise wait forever.
  if (!first.ok()) {
    (void)claimReplySession(s->releaseClient_, s->runtimeID_, false, clock);
    cancel->cancel();
    {
      MutexLock lock(s->mu_);
      s->closed_ = true;
    }
    {
      MutexLock lock(s->doneMu_);
      s->done_ = true;
    }
    return first.error();
  }
  // The pointer stays valid for the thread: moving the unique_ptr does not move the object, and
  // the destructor joins the loop before the members go.
  ReplySession* raw = s.get();
  s->loop_ = std::thread([raw, interval] { raw->run(interval); });
  return s;
}

ReplySession::~ReplySession() { (void)close(); }

Status ReplySession::setReady(bool ready) {
  MutexLock lock(mu_);
  if (closed_) return Error::fixed(kErrReplySessionClosed);
  // The guard runs even when nothing needs sending, so a host that has become unfit gives up its
  // lease here. A claim that does go out runs it again in setReadyLocked, which renewals enter
  // directly.
  if (ready && guard_) {
    Status g = guard_();
    if (!g.ok()) {
      if (ready_ || claimed_) (void)setReadyLocked(false);
      return g;
    }
  }
  // Both flags must agree before the request is skipped. After a claim of unknown outcome ready_
  // is false and claimed_ true, so either argument still sends something.
  if (ready == ready_ && ready == claimed_) return Status();
  return setReadyLocked(ready);
}

// ready_ says whether the loop should renew; claimed_ says whether the service may still hold a
// lease that needs releasing.
Status ReplySession::setReadyLocked(bool ready) {
  if (ready && guard_) {
    Status g = guard_();
    if (!g.ok()) {
      ready_ = false;
      return g;
    }
  }
  // Cleared before the request, so even a failed release stops renewals; claimed_ then stays true
  // and the loop's end tries again.
  if (!ready) ready_ = false;
  auto answer = claimReplySession(ready ? claimClient_ : releaseClient_, runtimeID_, ready, clock_);
  if (!answer.ok()) {
    if (ready) {
      ready_ = false;
      // A claim that got no answer (cut off, say, by the host's end) may
      // still have reached the service: only a refusal proves it did not,
      // so anything else leaves the final release due.
      if (answer.error().find(Error::Kind::Api) == nullptr) claimed_ = true;
    }
    return answer.error();
  }
  ready_ = ready;
  claimed_ = ready;
  return Status();
}

void ReplySession::offerError(Error err) {
  MutexLock lock(errMu_);
  // The oldest untaken error wins; later ones are dropped.
  if (!queued_) queued_ = std::move(err);
}

std::optional<Error> ReplySession::takeError() {
  MutexLock lock(errMu_);
  std::optional<Error> out = std::move(queued_);
  // Moving from an optional leaves it engaged, so without this reset offerError would drop every
  // later error.
  queued_.reset();
  return out;
}

void ReplySession::run(std::chrono::nanoseconds interval) {
  for (;;) {
    if (clock_.sleepFor(interval, cancel_.get()) || cancel_->cancelled()) break;
    MutexLock lock(mu_);
    // An idle session keeps looping, so a later setReady(true) gets its renewals back.
    if (!ready_ || closed_) continue;
    // setReady would send nothing here, as both flags already match.
    Status renewed = setReadyLocked(true);
    if (!renewed.ok()) {
      offerError(renewed.error());
      (void)setReadyLocked(false);
    }
  }
  {
    // closed_ is set under the same lock as the final release, so no setReady can claim after it.
    MutexLock lock(mu_);
    closed_ = true;
    ready_ = false;
    if (claimed_) {
      Status released = setReadyLocked(false);
      if (!released.ok()) closeErr_ = released.error();
    }
  }
  MutexLock lock(doneMu_);
  done_ = true;
  doneCv_.notifyAll();
}

Status ReplySession::close() {
  if (cancel_) cancel_->cancel();
  {
    MutexLock lock(doneMu_);
    while (!done_) doneCv_.wait(doneMu_);
  }
  // Not joinable after a failed start or an earlier close(), so closing twice is fine and returns
  // the same stored error.
  if (loop_.joinable()) loop_.join();
  MutexLock lock(mu_);
  if (closeErr_) return *closeErr_;
  return Status();
}

}  // namespace aq
