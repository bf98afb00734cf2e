// The one component that speaks to the messaging service.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/cancel.h"
#include "client/base/error.h"
#include "client/base/http.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/profile.h"

namespace aq {

inline constexpr const char* kClientVersion = AQ_CLIENT_VERSION;

// Every transport failure (network, TLS, time-out, refused redirect) becomes
// this one value, so nothing about the exchange leaks into an error line.
extern const ErrorIdentity kErrServiceRequestFailed;
extern const ErrorIdentity kErrInvalidServerURL;
extern const ErrorIdentity kErrServerRequiresHTTPS;
extern const ErrorIdentity kErrInvalidAPIPath;

inline constexpr std::size_t kErrorBodyLimit = 64u << 10;
inline constexpr std::size_t kAnswerLimit = 16u << 20;
inline constexpr std::chrono::milliseconds kClientTimeout{40000};

// Canonical form of a service URL, or one of the fixed URL errors.
Result<std::string> validateServer(std::string_view text);

// An error answer's code as the service's error body gives it, replaced by
// "request_failed" when it could not be a code; empty when there is none.
std::string serviceErrorCode(std::string_view body);

class Client {
 public:
  // The profile's server URL is validated and replaced by its canonical form.
  static Result<Client> make(const Profile& profile);

  const Profile& profile() const { return p_; }
  // Takes a refreshed identity for this process only; the profile file is
  // not written.
  void setIdentity(json::Value user, json::Value org) {
    p_.User = std::move(user);
    p_.Org = std::move(org);
  }
  // The guidelines' leader context, likewise for this process only.
  void setLeaderContext(json::Value leaderContext) { p_.LeaderContext = std::move(leaderContext); }
  const std::string& serverURL() const { return p_.ServerURL; }

  // A copy whose whole exchanges end after `timeout` (0: no limit).
  Client withTimeout(std::chrono::milliseconds timeout) const;
  // A copy whose requests end when `cancel` is cancelled.
  Client withCancel(std::shared_ptr<CancelToken> cancel) const;
  // A copy that keeps the server URL and the transport settings but no token,
  // identifiers or identity: for the public parts of the service.
  Client withServerOnly() const;
  // A copy that sends every request through `transport` (empty: http::perform).
  Client withTransport(http::Transport transport) const;
  const http::Transport& transport() const { return transport_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<CancelToken>& cancelToken() const { return cancel_; }

  // One authenticated request; a 2xx answer is returned, every other status
  // becomes an API error. `prepare` may adjust the transport request (body
  // limits, streaming) before it is sent.
  Result<http::Response> request(std::string_view method, std::string_view path,
                                 std::optional<std::string> body, std::string_view contentType,
                                 const std::function<void(http::Request&)>& prepare = {}) const;

  // JSON in and out: `send` (when given) is encoded compactly; the first JSON
  // value of the answer (from at most 16 MiB) goes into `dest` when given,
  // otherwise the answer is read to its end and dropped.
  Status json(std::string_view method, std::string_view path, const json::Value* send,
              json::Value* dest) const;

  // The same, decoding the answer into a record leniently.
  template <class T>
  Status jsonInto(std::string_view method, std::string_view path, const json::Value* send,
                  T& dest) const {
    json::Value v;
    AQ_TRY(json(method, path, send, &v));
    return json::fromJSON(v, dest, json::kLenient);
  }

 private:
  Client() = default;
  Profile p_;
  std::chrono::milliseconds timeout_ = kClientTimeout;
  std::shared_ptr<CancelToken> cancel_;
  http::Transport transport_;
};

inline Result<Client> newClient(const Profile& profile) { return Client::make(profile); }

// A copy of the client (same profile, time-out and redirect refusal) whose
// requests are also tied to `ctx`: when the context ends, every request in
// flight is aborted, the reading of its answer included. Each request gets a
// cancellation of its own, derived from the request's own token when it has
// one, which the end of `ctx` cancels; the link is undone when the exchange is
// over. The request's own time-out and token still apply, and the client's own
// transport still carries the request. Safe for use from several threads at
// once. Stopping a bridge or ending a source session relies on it.
Client bindToContext(const Client& client, std::shared_ptr<CancelToken> ctx);

}  // namespace aq
