// The credential broker: the long-running process of a protected credential
// host. It holds the host's credential service and offers one local caller
// (the agent runtime of the same machine) a small loopback API to start,
// follow, cancel and keep alive protected operations; the caller only ever
// sees identifiers, states and metadata-only results. Beside the API a
// maintenance pass every 5 s sweeps the journals and runs claimed mail jobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/base/cancel.h"
#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/api_client.h"
#include "client/credentials/broker_common.h"
#include "client/credentials/credential_host.h"
#include "client/credentials/loopback_server.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secret.h"

namespace aq::credentials {

// The body of status, cancel and renew: which operation, and the owner,
// conversation and provider that resolve its service.
struct protectedReference {
  std::string id;
  std::string owner_id;
  std::string conversation_id;
  std::string provider;
  static const json::FieldTable<protectedReference>& jsonFields();
};

// Every answer of the API: typed, never cached, compact JSON with <, >, &,
// U+2028 and U+2029 escaped, map keys sorted, one final newline.
LoopbackResponse credentialResponse(int status, const json::Value& value);
template <class T>
LoopbackResponse credentialResponse(int status, const T& record) {
  return credentialResponse(status, json::toJSON(record));
}

// The provider an action needs: "imap" for the mail actions, "plumora-web"
// for the website login, none (empty) for anything else.
std::string inferredProvider(std::string_view action);

// What the host offers, from its configuration alone.
json::Value credentialCapabilities(const credentialHostConfig& config);

class credentialBroker : public std::enable_shared_from_this<credentialBroker> {
 public:
  // ctx ends every engine step a request runs (the broker's own run).
  credentialBroker(std::shared_ptr<credentialService> root, Secret token, std::shared_ptr<CancelToken> ctx);

  credentialService& root() const { return *root_; }

  // "Bearer " and the token, or the bare token, from a request without an
  // Origin (a browser's page never gets through).
  bool authenticate(const LoopbackRequest& req) const;
  // The guard and the route table. Holds the broker alive.
  LoopbackHandler handler() const;
  // One request after the guard.
  LoopbackResponse route(const LoopbackRequest& req) const;

 private:
  LoopbackResponse capabilities(const LoopbackRequest& req) const;
  LoopbackResponse start(const LoopbackRequest& req) const;
  LoopbackResponse status(const LoopbackRequest& req) const;
  LoopbackResponse cancelOrRenew(const LoopbackRequest& req, bool cancel) const;

  std::shared_ptr<credentialService> root_;
  Secret token_;
  std::shared_ptr<CancelToken> ctx_;
  // The capabilities answer: the configuration never changes after start.
  LoopbackResponse capabilities_;
};

// Test seams of serveCredentialBrokerReady; the command uses the defaults.
struct credentialBrokerOptions {
  Clock* clock = nullptr;  // the system clock when null
  std::chrono::milliseconds maintenanceInterval{5000};
  std::chrono::milliseconds stopGrace{5000};
  LoopbackLimits limits = defaultLimits();
  std::shared_ptr<const protectedMail> mail;  // unset: the IMAP adapter
  std::shared_ptr<const protectedWeb> web;    // unset: the build's website adapter
  // Called once listening, with the port (for an address with port 0) and
  // the root service (whose ephemeral credentials a test may inspect).
  std::function<void(uint16_t, const std::shared_ptr<credentialService>&)> listening;

  static LoopbackLimits defaultLimits();
};

// Runs the broker until ctx ends (no error then). Every refusal to start,
// and an end of serving that ctx did not ask for, is
// errSecureInputUnavailable; a refusal leaves nothing running. `ready`, when
// given, is called once the broker serves. Prints nothing.
Status serveCredentialBrokerReady(const std::shared_ptr<CancelToken>& ctx, const Client& client,
                                  const std::string& profileDir, const std::string& listen,
                                  const std::string& tokenFile, const std::function<void()>& ready,
                                  const credentialBrokerOptions& options = {});

}  // namespace aq::credentials
